/*
 * The stand-in emulator's entry point; everything else is in the library so
 * tests can run the same code in-process.
 */
#include "standin/standin.h"

int main(int argc, char **argv)
{
    return standin_main(argc, argv);
}
