/* Test variant of lib/figlib.so without GRAPHRUN. Its constructor runs
   after the loader has relocated graphrun and before main, so its line
   on standard output shows that the program got past loading. */
#include <unistd.h>

__attribute__((constructor)) static void announce_load(void)
{
    static const char line[] = "figlib loaded\n";
    /* write, not stdio: the loader ends the process with _exit, which
       would drop a buffered line. */
    (void)!write(STDOUT_FILENO, line, sizeof line - 1);
}
