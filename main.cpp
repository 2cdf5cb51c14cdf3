#include "helper/Process.h"

int main(int argc, char** argv) { return tavrin::helper::RunHelperProcess(argc, argv); }
