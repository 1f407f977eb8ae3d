// The main of the suites on the emulated USB bus. umockdev redirects the device nodes and
// sysfs of a process only when its preload library is loaded from the start, so a test
// that finds itself without it runs itself again with it; without umockdev on the machine
// it reports skipped (77) instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef RAVLEN_UMOCKDEV_PRELOAD
#define RAVLEN_UMOCKDEV_PRELOAD ""
#endif

namespace {

constexpr int kSkipped = 77;

bool ListingOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return true;
    return false;
}

// umockdev_in_mock_environment() only says yes once a test bed exists.
bool Preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

}  // namespace

int main(int argc, char** argv) {
    if (!ListingOnly(argc, argv) && !Preloaded()) {
        const std::string preload = RAVLEN_UMOCKDEV_PRELOAD;
        if (preload.empty() || access(preload.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "umockdev's preload library is missing (%s): test skipped\n",
                         preload.empty() ? "not found when configured" : preload.c_str());
            return kSkipped;
        }
        const char* old = std::getenv("LD_PRELOAD");
        const std::string value = old && *old ? preload + ":" + old : preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer runtime wants to come first; the preload library only wraps
        // system calls, which the runtime does not mind.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options =
            std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
        execv("/proc/self/exe", argv);
        std::perror("re-running the test with umockdev");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
