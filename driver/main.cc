/*
 * Passes the command line on; the process ends inside that call.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { tolve::run(argc, argv); }
