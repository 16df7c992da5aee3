#include "filter/make_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "messages/agent_log.h"
#include "messages/mbstring.h"

int make_path(const char* path, int make_last) {
  if (path == nullptr || strcmp(path, "/") == 0) return 0;
  std::string work(path);
  if (make_last) work += '/';
  char* buf = work.data();
  char* p = buf[0] == '/' ? buf + 1 : buf;
  for (char* slash = UAG_strchr(p, '/'); slash != nullptr; slash = UAG_strchr(slash + 1, '/')) {
    if (slash == buf) continue;
    *slash = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
      PAGLogMsg(1, 0, 300020, "(make_path) ", buf, strerror(errno));
      return -1;
    }
    *slash = '/';
  }
  return 0;
}
