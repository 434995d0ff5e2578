// depthpane: the viewer's window. Log lines go to standard output.

#include "shell/window_front_end.hpp"

int main(int argc, char** argv) {
  return depthpane::shell::run_window_front_end(argc, argv, {});
}
