// depthpane-headless: the application core driven by JSON lines on standard
// input instead of a window, for scripting, recording sessions and
// end-to-end tests. Replies and events go to standard output, one JSON
// object per line; log lines go to standard error.

#include "headless/headless_front_end.hpp"

int main(int argc, char** argv) {
  return depthpane::app::run_headless_front_end(argc, argv,
                                                depthpane::log::Destination::standard_error);
}
