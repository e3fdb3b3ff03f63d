// What krt flash says and how it exits, for each way an update can end. The
// lines a user must see come without -v; a version is shown one way only.
#include <gtest/gtest.h>

#include <variant>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"
#include "firmware/ImageFile.h"

namespace krt::cli::test {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KrtFlashOutcome : public KrtAgainstSim {
protected:
    // The same image as Image(), in the older file layout without a device signature.
    std::string ImageVersion1() {
        const auto bytes = ReadFile(Image());
        const auto decoded = firmware::decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        const auto& image = std::get<firmware::Image>(decoded);
        const auto file = firmware::encodeImageVersion1(image.pageSize, image.data);
        const std::string path = (dir_ / "app12-v1.acy").string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        return path;
    }
};

TEST_F(KrtFlashOutcome, EachEndHasItsWordsAndExitCode) {
    const struct {
        const char* name;
        std::vector<std::string> sim;
        bool version1;
        bool verbose;
        int exitCode;
        std::vector<std::string> said;    // on stderr
        std::vector<std::string> notSaid; // on stderr
    } cases[] = {
        {"written and verified, the new application silent",
         // Without an application to read first; the one written never answers.
         {"--erased", "--silent"}, false, false, 1,
         {"krt: the firmware was written to COM1 and verified; the new application does not answer ("},
         {"failed", "was not written"}},
        {"an image for another application area",
         {"--app-flash", "16384"}, false, false, 2,
         {"does not fit the controller on COM1", "Nothing was written; the old application runs again"},
         {"needs a firmware update"}},
        {"an image without a device signature",
         {}, true, false, 0,
         {"this image carries no device signature; only its sizes are checked"},
         {}},
        {"the versions, with -v",
         {}, false, true, 0,
         {"Connected to KRT-Zara ATmega328P, firmware 1.1\n", "Verified: CRC-32 ", ", firmware 1.2\n"},
         {"application version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = c.version1 ? ImageVersion1() : Image();
        // Each case on COM1 of a folder of its own, so the words name the same port.
        sims_.clear();
        fs::remove(dir_ / "COM1");
        Start(1, Configured(9600), c.sim);
        std::vector<std::string> args = {"--port", "1", "flash", image};
        if (c.verbose)
            args.insert(args.begin(), "-v");
        const auto r = RunKrt(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        for (const auto& part : c.said)
            EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
        for (const auto& part : c.notSaid)
            EXPECT_FALSE(Has(r.err, part)) << part << "\n" << r.err;
        if (c.exitCode == 0)
            EXPECT_EQ(r.out, "KRT-Zara on COM1 now runs firmware 1.2\n");
        if (c.verbose) {
            // The new application is asked at the rate the controller answered at
            // before the update (9600), not first at 4800.
            const auto started = r.err.find("Application started\n");
            ASSERT_NE(started, std::string::npos) << r.err;
            const auto asked = r.err.find("Baud TXD:", started);
            ASSERT_NE(asked, std::string::npos) << r.err;
            EXPECT_EQ(r.err.substr(asked - 4, 4), "9600") << r.err.substr(started);
        }
    }
}

} // namespace
} // namespace krt::cli::test
