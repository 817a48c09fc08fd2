/*
 * Turns a list of sources into the index of one that is ready. The four public calls differ only
 * in whether they pass a token and where the search begins; select_from serves them all. It hands
 * block_on a check that scans the sources, and block_on sleeps and runs that check again until it
 * succeeds or the token fires.
 */
#include "core/select.hpp"

#include <random>

namespace zolmi::core {
namespace detail {

const Clock& clock_of(std::span<const Selectable* const> sources) {
    for (const Selectable* source : sources) {
        if (source) {
            if (const Clock* clock = source->timer_clock()) return *clock;
        }
    }
    return Clock::system();
}

std::optional<std::size_t> select_from(std::span<const Selectable* const> sources, const CancelToken* token,
                                       bool random_start) {
    std::size_t start = 0;
    // An empty list must skip the draw, because size() - 1 would wrap round to the largest size_t.
    if (random_start && !sources.empty()) {
        thread_local std::minstd_rand generator{std::random_device{}()};
        start = std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(generator);
    }
    std::size_t chosen = 0;
    const auto check = [&] {
        for (std::size_t step = 0; step < sources.size(); ++step) {
            // The modulo wraps the search: three sources with start 2 are tried as 2, 0, 1.
            const std::size_t index = (start + step) % sources.size();
            if (sources[index] && sources[index]->is_ready()) {
                chosen = index;
                return true;
            }
        }
        return false;
    };
    if (block_on(sources, check, token, std::nullopt, clock_of(sources)) == WaitEnd::ready) return chosen;
    return std::nullopt;
}

}  // namespace detail

std::size_t select(std::initializer_list<const Selectable*> sources) {
    // With neither token nor deadline, block_on can end only as ready, so the optional holds an
    // index.
    return *detail::select_from(std::span(sources.begin(), sources.size()), nullptr, false);
}

std::optional<std::size_t> select(std::initializer_list<const Selectable*> sources, const CancelToken& token) {
    return detail::select_from(std::span(sources.begin(), sources.size()), &token, false);
}

std::size_t select_unbiased(std::initializer_list<const Selectable*> sources) {
    return *detail::select_from(std::span(sources.begin(), sources.size()), nullptr, true);
}

std::optional<std::size_t> select_unbiased(std::initializer_list<const Selectable*> sources,
                                           const CancelToken& token) {
    return detail::select_from(std::span(sources.begin(), sources.size()), &token, true);
}

}  // namespace zolmi::core
