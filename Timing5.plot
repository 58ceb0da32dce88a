set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmp.AetT8v7iIh/profile.txt" using 10 title "bench_recorder/29" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 18 title "bench_input/21" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 26 title "bench_output/22" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 34 title "bench_player/35" with lines
unset multiplot
unset output
