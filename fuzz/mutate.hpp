#pragma once

// Byte-level mutation for the fuzz drivers: stacked edits (bit flips,
// interesting values, inserts, erases, copies, splices with another input,
// dictionary tokens), all drawn from one seeded generator so that a campaign
// with the same seed and corpus repeats itself.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zolmi::fuzz {

using Bytes = std::vector<std::uint8_t>;

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<Bytes> corpus, std::vector<std::string> dictionary, std::size_t max_length);

    // A new input: a corpus entry (or a splice of two) with 1 to 8 edits.
    Bytes next();
    // Adds an input that later mutations may start from.
    void add(Bytes input);
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
    const std::vector<Bytes>& corpus() const { return corpus_; }

private:
    void edit(Bytes& data);

    std::mt19937_64 random_;
    std::vector<Bytes> corpus_;
    std::vector<std::string> dictionary_;
    std::size_t max_length_;
};

// Every regular file under the paths (directories walked recursively), in
// name order so runs repeat.
std::vector<std::filesystem::path> list_inputs(const std::vector<std::filesystem::path>& paths);
Bytes read_bytes(const std::filesystem::path& path);
// Writes `data` under `folder` as "<prefix>-<hash>" and returns the path.
std::filesystem::path save_input(const std::filesystem::path& folder, const std::string& prefix, const Bytes& data);
// Peak resident set of this process, in MiB.
double peak_rss_mib();

}  // namespace zolmi::fuzz
