plot sin(x) from -6.28 to 6.28
