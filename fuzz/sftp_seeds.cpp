// Writes the seed corpus of the SFTP packet fuzz target: one file per reply
// type, valid and small, plus a stream of all of them. Each file starts with
// the target's chunking byte.
#include <cstdio>
#include <fstream>
#include <string>

#include "sftpclient/packet.h"

using namespace vt::sftpclient::proto;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];

  Attrs full;
  full.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;
  full.size = 12345;
  full.uid = 1000;
  full.gid = 1000;
  full.permissions = kModeRegular | 0644;
  full.atime = 1700000000;
  full.mtime = 1700000100;
  full.extended = {{"vendor@example.com", "x"}};
  Attrs dir755 = Attrs::withPermissions(kModeDirectory | 0755);
  dir755.flags |= kAttrSize | kAttrAcModTime;
  dir755.size = 4096;

  // The encoders below pick their seed by index, so the order of names must match theirs: a
  // swapped pair would put a valid packet under the wrong file name.
  struct Seed {
    const char* name;
    std::string wire;
  } seeds[] = {{"version", {}}, {"status", {}}, {"status-code-only", {}}, {"handle", {}}, {"data", {}},
               {"name", {}},    {"attrs", {}},  {"extended-reply", {}}};
  encodeVersionReply(seeds[0].wire, 3,
                     {{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"}, {"hardlink@openssh.com", "1"}});
  encodeStatusReply(seeds[1].wire, 1, kFxNoSuchFile, "No such file", "en");
  // code only, as some servers send it
  appendU32(seeds[2].wire, 9);
  // The length written just before does not count itself: one type byte, four bytes of id and four
  // bytes of code make 9.
  seeds[2].wire.push_back(char(kFxpStatus));
  appendU32(seeds[2].wire, 2);
  appendU32(seeds[2].wire, kFxOk);
  // The length is given because the literal starts with NUL; built from the pointer alone, the
  // string would end there and the handle would be empty.
  encodeHandleReply(seeds[3].wire, 3, std::string("\0\0\0\1", 4));
  encodeDataReply(seeds[4].wire, 4, "hello, world\n");
  encodeNameReply(seeds[5].wire, 5,
                  {{".", "drwxr-xr-x    2 u g 4096 Jan  1 00:00 .", dir755},
                   {"notes.txt", "-rw-r--r--    1 u g 12345 Jan  1 00:00 notes.txt", full},
                   {"bare", "", Attrs{}}});
  encodeAttrsReply(seeds[6].wire, 6, full);
  // A payload of two 64-bit numbers, 16 bytes with no text in it.
  std::string ext;
  appendU64(ext, 4096);
  appendU64(ext, 1000);
  encodeExtendedReply(seeds[7].wire, 7, ext);

  std::string all;
  for (const auto& s : seeds) all += s.wire;

  int written = 0;
  // A file that cannot be opened leaves the stream failed, so both writes do nothing and the count
  // stays behind.
  auto put = [&](const std::string& name, char chunking, const std::string& wire) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.put(chunking);
    f << wire;
    if (f) ++written;
  };
  for (const auto& s : seeds) put(s.name, 0, s.wire);
  put("stream-whole", 0, all);
  put("stream-bytewise", 1, all);
  put("stream-chunks", 7, all);
  std::printf("%d seeds in %s\n", written, dir.c_str());
  // Eight single replies and three streams make 11; a lower count turns into exit code 1, while 2
  // is kept for wrong usage.
  return written == int(sizeof seeds / sizeof seeds[0]) + 3 ? 0 : 1;
}
