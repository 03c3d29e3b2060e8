/*
 * Process entry point; the result of lib::run becomes the exit status.
 */
#include "app/lib.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
