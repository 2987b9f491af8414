/*
 * Starts the application and returns its result as the exit code.
 */
#include "app/MirelvandostRecorderApp.h"

int main(int argc, char** argv) { return mr::MirelvandostRecorderApp::main(argc, argv); }
