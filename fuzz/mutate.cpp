/*
 * Builds fuzz inputs by random mutation and handles the files and memory figure the driver needs.
 * Seeds found by list_inputs and loaded by read_bytes become the Mutator's corpus; each next()
 * copies one entry, sometimes splices in another, applies a few random edits and trims the result
 * to the length cap. The random choices come from the seeded random_ state, so the order of draws
 * is part of what makes a run repeatable. save_input names files by a hash of their content.
 */
#include "mutate.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zolmi::fuzz {

namespace {

// Edge values of signed and unsigned bytes, plus the punctuation of JSON.
constexpr std::uint8_t kInterestingBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ',', ':'};
constexpr std::uint32_t kInterestingWords[] = {0u,          1u,          0x7fu,       0x80u,      0xffu,
                                               0x100u,      0x7fffu,     0x8000u,     0xffffu,    0x10000u,
                                               0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu, 0x40000000u};

std::uint64_t fnv1a(const Bytes& data) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::uint8_t byte : data) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

}  // namespace

// Keeps the corpus non-empty, since next() indexes it without a check. With no seeds, mutation
// starts from one empty input, which the inserting edits can grow.
Mutator::Mutator(std::uint64_t seed, std::vector<Bytes> corpus, std::vector<std::string> dictionary,
                 std::size_t max_length)
    : random_(seed), corpus_(std::move(corpus)), dictionary_(std::move(dictionary)), max_length_(max_length) {
    if (corpus_.empty()) corpus_.push_back({});
}

// Oversized inputs are dropped silently. The constructor does not filter its seeds this way, so an
// entry can still exceed the cap until next() trims its copy.
void Mutator::add(Bytes input) {
    if (input.size() <= max_length_) corpus_.push_back(std::move(input));
}

Bytes Mutator::next() {
    Bytes data = corpus_[below(corpus_.size())];
    // The draw comes before the size test, so it is consumed even with a single entry; swapping
    // the two would change the sequence a seed produces.
    if (below(8) == 0 && corpus_.size() > 1) {
        // Splice: the head of this input with the tail of another.
        const Bytes& other = corpus_[below(corpus_.size())];
        std::size_t cut = below(data.size() + 1);
        std::size_t from = below(other.size() + 1);
        data.resize(cut);
        data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
    }
    std::uint64_t edits = 1 + below(8);
    for (std::uint64_t k = 0; k < edits; ++k) edit(data);
    // Edits may overshoot the cap, so one trim here bounds whatever they built.
    if (data.size() > max_length_) data.resize(max_length_);
    return data;
}

void Mutator::edit(Bytes& data) {
    // An index below the size, for which data must not be empty. With extra = 1 it may equal the
    // size, which allows inserting at the end and works on empty data.
    auto at = [&](std::size_t extra = 0) { return static_cast<std::size_t>(below(data.size() + extra)); };
    switch (below(11)) {
        case 0:  // flip a bit
            if (!data.empty()) data[at()] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1:  // any byte
            if (!data.empty()) data[at()] = static_cast<std::uint8_t>(below(256));
            break;
        case 2:  // an interesting byte
            if (!data.empty()) data[at()] = kInterestingBytes[below(std::size(kInterestingBytes))];
            break;
        case 3: {  // insert random bytes
            std::size_t pos = at(1);
            std::size_t count = 1 + below(16);
            Bytes insert(count);
            for (auto& b : insert) b = static_cast<std::uint8_t>(below(256));
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), insert.begin(), insert.end());
            break;
        }
        case 4: {  // erase a range
            if (data.empty()) break;
            std::size_t pos = at();
            // Bounded by the bytes left: with 10 bytes and pos 7, at most 3 are erased.
            std::size_t count = 1 + below(std::min<std::size_t>(data.size() - pos, 64));
            data.erase(data.begin() + static_cast<std::ptrdiff_t>(pos),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + count));
            break;
        }
        case 5: {  // duplicate a range in place (repeated chunks, scans, nesting)
            if (data.empty()) break;
            std::size_t pos = at();
            std::size_t count = 1 + below(std::min<std::size_t>(data.size() - pos, 256));
            // A separate copy, because inserting into a vector from its own range is not allowed.
            Bytes copy(data.begin() + static_cast<std::ptrdiff_t>(pos),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + count));
            // Usually one or two copies; one time in four, up to 64. The loop checks the cap
            // before each insert, so the last copy can run past it.
            std::uint64_t times = 1 + below(below(4) == 0 ? 64 : 2);
            for (std::uint64_t t = 0; t < times && data.size() < max_length_; ++t) {
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), copy.begin(), copy.end());
            }
            break;
        }
        case 6: {  // copy a range over another place
            if (data.size() < 2) break;
            std::size_t from = at();
            std::size_t to = at();
            std::size_t count = 1 + below(std::min<std::size_t>({data.size() - from, data.size() - to, 64}));
            // Goes through a temporary because the two ranges may overlap.
            std::copy_n(Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                              data.begin() + static_cast<std::ptrdiff_t>(from + count))
                            .begin(),
                        count, data.begin() + static_cast<std::ptrdiff_t>(to));
            break;
        }
        case 7: {  // an interesting 32-bit value, either byte order
            if (data.size() < 4) break;
            // The last valid start is size - 4, so four bytes leave only position 0. For 0x100,
            // big order writes 00 00 01 00 and little order 00 01 00 00.
            std::size_t pos = below(data.size() - 3);
            std::uint32_t v = kInterestingWords[below(std::size(kInterestingWords))];
            bool big = below(2) == 0;
            for (int k = 0; k < 4; ++k) {
                data[pos + static_cast<std::size_t>(k)] =
                    static_cast<std::uint8_t>(big ? v >> (24 - 8 * k) : v >> (8 * k));
            }
            break;
        }
        case 8: {  // a dictionary token
            if (dictionary_.empty()) break;
            const std::string& token = dictionary_[below(dictionary_.size())];
            std::size_t pos = at(1);
            // Overwrites only where the whole token fits; otherwise it is inserted and the data
            // grows.
            if (below(2) == 0 && pos + token.size() <= data.size()) {
                std::copy(token.begin(), token.end(), data.begin() + static_cast<std::ptrdiff_t>(pos));
            } else {
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(pos), token.begin(), token.end());
            }
            break;
        }
        case 9:  // small arithmetic
            // Adds -17 to 17, wrapping modulo 256: a draw of 0 turns 0x05 into 0xF4.
            if (!data.empty()) data[at()] += static_cast<std::uint8_t>(below(35) - 17);
            break;
        default:  // truncate
            // The new length is below the old one, so at least one byte goes and the result may be
            // empty.
            if (!data.empty()) data.resize(at());
            break;
    }
}

// Paths that are neither a folder nor a regular file, such as missing ones, are skipped without an
// error. The dot-file filter applies only inside folders; a file named directly is kept.
std::vector<std::filesystem::path> list_inputs(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& path : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
                // Dot files keep empty folders in the repository.
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
                    out.push_back(entry.path());
                }
            }
        } else if (std::filesystem::is_regular_file(path, ec)) {
            out.push_back(path);
        }
    }
    // Directory iteration order is unspecified; sorting fixes the corpus order, so the same seed
    // picks the same entries.
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened yields empty bytes.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saving the same bytes under the same prefix rewrites one file instead of adding duplicates.
std::filesystem::path save_input(const std::filesystem::path& folder, const std::string& prefix, const Bytes& data) {
    std::filesystem::create_directories(folder);
    auto path = folder / fmt::format("{}-{:016x}", prefix, fnv1a(data));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so the campaign's
// check every 1024 inputs still notices an earlier short spike.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace zolmi::fuzz
