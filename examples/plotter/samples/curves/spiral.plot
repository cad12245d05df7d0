polar r = t / 6.28 from 0 to 31.4
