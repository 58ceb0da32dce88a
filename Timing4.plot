set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmp.AetT8v7iIh/profile.txt" using 9 title "bench_recorder/29" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 17 title "bench_input/21" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 25 title "bench_output/22" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 33 title "bench_player/35" with lines
unset multiplot
unset output
