// grenlow-offer: a WebRTC peer on grenlow's stack that bridges a local UDP
// port to a data channel, so grenlow can be tried (and tested, and measured)
// without a browser. By default it makes the offer; with --answer it answers
// one.
//
//   grenlow-offer --listen 127.0.0.1:5000 > offer.txt < answer.txt
#include <pthread.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "session.hpp"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "grenlow-offer");
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = grenlow_offer::parse_options(args);
  if (!options) {
    std::cerr << grenlow_offer::kProgram << ": " << options.error().text() << '\n';
    return 2;
  }
  if (options->help) {
    std::cout << grenlow_offer::usage();
    return 0;
  }
  return grenlow_offer::run_session(*options);
}
