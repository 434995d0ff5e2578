// depthpane: the viewer. Until the window shell is built in, it runs the
// core with the headless front end: events are printed as JSON lines and
// commands are read from standard input. Log lines go to standard output.

#include "app/headless_front_end.hpp"

int main(int argc, char** argv) {
  return depthpane::app::run_headless_front_end(argc, argv,
                                                depthpane::log::Destination::standard_output);
}
