// Fuzz target: any bytes as product.xml and core.xml, read at start and written back.
//
// Input: two bytes giving the length of the product.xml part, then product.xml, then core.xml.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void WriteFile(const char* name, const uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(name, "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}

} // namespace

// The files live in the working directory: the fuzzer gets one of its own, in memory. Corpus
// paths given to the fuzzer must therefore be absolute.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char directory[] = "/dev/shm/settings-fuzz.XXXXXX";
    if (mkdtemp(directory) == nullptr || chdir(directory) != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::size_t productLength = size >= 2 ? (data[0] | (data[1] << 8)) : 0;
    data += std::min<std::size_t>(size, 2);
    size -= std::min<std::size_t>(size, 2);
    productLength = std::min(productLength, size);
    WriteFile("product.xml", data, productLength);
    WriteFile("core.xml", data + productLength, size - productLength);

    CoreSettings settings;
    settings.coreVersion = GetCoreVersion();
    ReadSettings(settings);
    WriteCoreSettings(settings);
    // What was read back must be what the next start reads again.
    const bool throttling = settings.throttlingEnabled;
    ReadSettings(settings);
    if (settings.throttlingEnabled != throttling) {
        std::abort();
    }
    return 0;
}
