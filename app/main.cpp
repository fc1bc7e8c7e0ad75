// autoupdater: any argument asks for one silent check (exit code 1: something new waits, 0:
// nothing); without arguments it is the tray window, one per user.
#include "app/program.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
