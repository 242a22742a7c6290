// SPDX-License-Identifier: MIT
// libFuzzer target for the reply's framing reader. The first byte chooses
// whether the request was HEAD and a seed for cutting the rest into pieces;
// the rest is a reply. Fed whole, fed in those pieces, and fed with the body
// bytes it allows passed unseen, the reader must come to the same end, say
// the same bytes belong to the reply, and never take more than it is given
// or anything once it has ended.
#include "client/http/framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Outcome {
    FramingState state;
    size_t used;
    int status;
    bool keep_alive;
};

ReplyFraming framing;

Outcome feed(const char *data, size_t size, bool head_request, uint32_t seed, bool skip)
{
    framing_start(framing, head_request);
    size_t used = 0;
    bool ended = false;
    for (size_t at = 0; at < size && !ended;) {
        size_t piece = size - at;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = 1 + (seed >> 16) % (piece < 97 ? piece : 97);
        }
        int64_t allowed = framing_allowance(framing);
        if (allowed < 0)
            abort();
        if (skip && allowed > 0 && allowed != INT64_MAX) {
            size_t part = static_cast<size_t>(allowed) < piece ? static_cast<size_t>(allowed) : piece;
            framing_skip(framing, static_cast<int64_t>(part));
            at += part;
            used += part;
            continue;
        }
        size_t taken = framing_feed(framing, data + at, piece);
        if (taken > piece)
            abort();
        ended = taken < piece;
        if (ended && framing.state != FramingState::DONE && framing.state != FramingState::BAD)
            abort(); // fewer bytes taken only at the end of the reply or a fault
        used += taken;
        at += taken;
        if (framing.state == FramingState::DONE || framing.state == FramingState::BAD) {
            if (framing_feed(framing, data, size) != 0 && size > 0)
                abort(); // nothing more belongs to an ended reply
            ended = true;
        }
    }
    if (framing.state == FramingState::BAD && framing.error == nullptr)
        abort();
    return {framing.state, used, framing.facts.status, framing.keep_alive};
}

bool same(const Outcome &a, const Outcome &b)
{
    return a.state == b.state && a.used == b.used && a.status == b.status && a.keep_alive == b.keep_alive;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    bool head_request = (bytes[0] & 1) != 0;
    uint32_t seed = bytes[0] | 0x100u;
    const char *data = reinterpret_cast<const char *>(bytes + 1);
    size--;
    Outcome whole = feed(data, size, head_request, 0, false);
    if (!same(whole, feed(data, size, head_request, seed, false)) || !same(whole, feed(data, size, head_request, seed, true)))
        abort();
    return 0;
}
