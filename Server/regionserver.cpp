/*
 * Program entry point that passes the command-line arguments unchanged to serverMain and returns
 * its result as the process exit status.
 */
#include "Server/main.h"

int main(int argc, char* argv[]) {
    return serverMain(argc, argv);
}
