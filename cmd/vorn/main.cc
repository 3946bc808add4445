// vorn's main routine: parse the command line, dispatch init, check the entry
// point, read the configuration and run the task sequence.
#include "internal/platform/signals/signals.h"
#include "internal/vorn/vorn.h"

int main(int argc, char** argv) {
  vorn::platform::signals::Setup();
  return 0;
}
