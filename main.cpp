#include "helper/Process.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  tavrin::platform::TuneAllocator();
  return tavrin::helper::RunHelperProcess(argc, argv);
}
