// The channels of a multichannel signal beyond an object's first. Each has
// lines of its own, obtained when the DSP chain is built, and runs through
// the same block code as the first channel, whose lines are the fields of
// the object's record.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include <m_pd.h>

#include "delay_line.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

// One delay line as plain data: its buffer, its two indices (delay~
// keeps its read and write counts in them) and the slots it has written
// since the last clear (see delay_line_mark).
struct t_line {
    t_sample* x_buf;
    std::int32_t x_rpos;
    std::int32_t x_wpos;
    t_written x_written;
};

// The lines of one channel; a channel has all of them or none.
template <int Lines> struct t_channel {
    t_line x_line[Lines];
};

// Where the state of one line lives while a block runs through it: the
// fields of the record for an object's first channel, a t_line for the
// others. The block code works on the fields themselves, not on copies.
struct line_ref {
    t_sample* buf;
    std::int32_t& rpos;
    std::int32_t& wpos;
    t_written& written;
};

// The lines of one channel, each where it lives.
template <int Lines> struct channel_ref {
    line_ref line[Lines];
};

template <int Lines, std::size_t... K>
channel_ref<Lines> channel_ref_of(t_channel<Lines>& c, std::index_sequence<K...>)
{
    return channel_ref<Lines>{{line_ref{c.x_line[K].x_buf, c.x_line[K].x_rpos, c.x_line[K].x_wpos,
                                        c.x_line[K].x_written}...}};
}

template <int Lines> channel_ref<Lines> channel_ref_of(t_channel<Lines>& c)
{
    return channel_ref_of(c, std::make_index_sequence<Lines>{});
}

// Channels 2 and on of the signal the DSP chain was last built with, kept
// after the fields of an object's record. The host hands the record out
// zero-filled: no table and no channel beyond the first.
template <int Lines> struct t_channels {
    t_channel<Lines>* x_vec; // from getbytes, x_size entries; null when there are none
    std::int32_t x_size;     // entries in x_vec
    std::int32_t x_count;    // channels beyond the first in the DSP chain; those
                             // from x_size on (when the table could not grow)
                             // and those without lines put out zeros
};

template <int Lines> bool channel_live(const t_channel<Lines>& c)
{
    return c.x_line[0].x_buf != nullptr;
}

// Gives back a channel's lines; it then has none.
template <int Lines> void channel_release(t_channel<Lines>& c)
{
    for (t_line& l : c.x_line) {
        delay_buffer_free(l.x_buf);
        l = t_line{};
    }
}

// Zero-filled lines for a channel that has none, all or nothing: false, and
// still no lines, when the host has no memory for one of them.
template <int Lines> bool channel_obtain(t_channel<Lines>& c)
{
    for (t_line& l : c.x_line) {
        l = t_line{delay_buffer_new(), 0, 0, {}};
        if (!l.x_buf) {
            channel_release(c);
            return false;
        }
    }
    return true;
}

// Makes the channels fit a signal of nchans channels as the DSP chain is
// built. Channels that remain keep their lines, contents and indices; new
// ones get zero-filled lines; the lines of channels beyond the new count are
// given back, so a channel that returns later starts silent. A channel that
// gets no memory puts out zeros until a later build finds some, and the
// object says so on the console, once a build. Never called from a perform
// routine.
template <int Lines>
void channels_build(t_channels<Lines>& ch, int nchans, const void* owner, const char* name)
{
    const std::int32_t want = nchans > 1 ? nchans - 1 : 0;
    for (std::int32_t c = want; c < ch.x_size; ++c)
        channel_release(ch.x_vec[c]);
    // Once a request has failed the host is out of memory: the build asks
    // for nothing more, so that Pd says so once and not once per channel,
    // and a patch of many channels is not held up by requests bound to
    // fail. The next build asks again.
    bool out_of_memory = false;
    if (want != ch.x_size) {
        // A table whose size a size_t cannot hold (on a 32-bit system, tens
        // of millions of channels, more than Pd can give a signal) is one
        // there is no memory for.
        const bool countable = static_cast<std::size_t>(want) <=
                               std::numeric_limits<std::size_t>::max() / sizeof(t_channel<Lines>);
        const std::size_t bytes = static_cast<std::size_t>(want) * sizeof(t_channel<Lines>);
        auto* vec = want && countable ? static_cast<t_channel<Lines>*>(getbytes(bytes)) : nullptr;
        // Without memory for a new table the old one stays: the channels it
        // has no room for put out zeros, and those it holds beyond the new
        // count were released above.
        if (vec || !want) {
            const std::int32_t kept = want < ch.x_size ? want : ch.x_size;
            for (std::int32_t c = 0; c < kept; ++c)
                vec[c] = ch.x_vec[c];
            if (ch.x_vec)
                freebytes(ch.x_vec, static_cast<std::size_t>(ch.x_size) * sizeof(t_channel<Lines>));
            ch.x_vec = vec;
            ch.x_size = want;
        } else {
            out_of_memory = true;
        }
    }
    const std::int32_t usable = want < ch.x_size ? want : ch.x_size;
    std::int32_t silent = want - usable;
    for (std::int32_t c = 0; c < usable; ++c) {
        t_channel<Lines>& channel = ch.x_vec[c];
        if (!channel_live(channel) && (out_of_memory || !channel_obtain(channel))) {
            out_of_memory = true;
            ++silent;
        }
    }
    ch.x_count = want;
    if (silent)
        pd_error(owner,
                 "%s: no memory for the delay lines of %d of its %d channels: they put out "
                 "zeros; a later DSP restart tries again",
                 name, static_cast<int>(silent), nchans);
}

// The "clear" of the channels beyond the first: every line that has its
// buffer falls silent where it was written; indices stay where they are. The
// table may hold fewer channels than the DSP chain has (when it could not
// grow), never more than it holds.
template <int Lines> void channels_clear(t_channels<Lines>& ch)
{
    for (std::int32_t c = 0; c < ch.x_size; ++c)
        if (channel_live(ch.x_vec[c]))
            for (t_line& l : ch.x_vec[c].x_line)
                delay_line_clear(l.x_buf, l.x_written);
}

// Gives back every channel's lines and the table, in the free routine.
template <int Lines> void channels_free(t_channels<Lines>& ch)
{
    for (std::int32_t c = 0; c < ch.x_size; ++c)
        channel_release(ch.x_vec[c]);
    if (ch.x_vec)
        freebytes(ch.x_vec, static_cast<std::size_t>(ch.x_size) * sizeof(t_channel<Lines>));
    ch = t_channels<Lines>{};
}

// Runs block(channel, in, out) over every channel of a block of n samples
// per channel: first on the object's own lines, then on each further
// channel's lines with that channel's part of the vectors. The host may pass
// one vector as input and output; each channel reads and writes only its
// own part. A channel without lines puts out zeros.
template <int Lines, typename Block>
QUILLMOSS_INLINE void channels_run(const channel_ref<Lines>& first, t_channels<Lines>& rest,
                                   const t_sample* in, t_sample* out, t_int n, Block block)
{
    block(first, in, out);
    for (std::int32_t c = 0; c < rest.x_count; ++c) {
        const t_int at = (static_cast<t_int>(c) + 1) * n;
        if (c < rest.x_size && channel_live(rest.x_vec[c])) {
            block(channel_ref_of(rest.x_vec[c]), in + at, out + at);
        } else {
            for (t_int i = 0; i < n; ++i)
                out[at + i] = 0;
        }
    }
}

} // namespace quillmoss
