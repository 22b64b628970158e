// Makes one delta as kestrune-publish does, and nothing else: the delta benchmark times it
// against `xdelta3 -e` apart from the publisher's packing and hashing of the release.
// Usage: delta_maker OLD NEW OUT LZMA_BYTES (the size of NEW's .lzma, which bounds the delta).

#include <cstdio>
#include <exception>
#include <string>

#include "Platform.h"
#include "PublishPack.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: delta_maker OLD NEW OUT LZMA_BYTES\n");
    return 2;
  }
  try {
    using platform::File;
    File old = File::OpenRead(argv[1], File::Share::ReadWrite);
    File source = File::OpenRead(argv[2], File::Share::ReadWrite);
    File out = File::Create(argv[3]);
    const auto written = kestrune::MakeDelta(old, source, out,
                                             kestrune::PublishedDeltaOptions(std::stoull(argv[4])));
    out.Close();
    if (!written) {
      std::fprintf(stderr, "delta_maker: not below half of the .lzma, the publisher drops it\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_maker: %s\n", error.what());
    return 1;
  }
}
