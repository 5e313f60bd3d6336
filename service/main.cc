// dozurav: the content-delivery client's executable.
#include <string>
#include <vector>

#include "service/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return doz::ServiceHostMain(args);
}
