#include "core/startup.h"
#include "shell/main.h"

int main(int argc, char** argv) {
  vemto::module_startup(argc, argv);
  vemto::main();
  return 0;
}
