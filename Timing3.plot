set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmp.AetT8v7iIh/profile.txt" using 1 title "Audio period" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 8 title "bench_recorder/29" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 16 title "bench_input/21" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 24 title "bench_output/22" with lines, "/tmp/tmp.AetT8v7iIh/profile.txt" using 32 title "bench_player/35" with lines
unset multiplot
unset output
