#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  // A peer closing a socket or pipe must surface as an error, as in the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
