// Every delay line of an object, of every channel that has lines, for tests
// that look at what the lines hold: the first channel's are fields of the
// record, the others' entries of its channel table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "allpass.hpp"
#include "channels.hpp"
#include "comb.hpp"
#include "delay.hpp"
#include "delay_line.hpp"
#include "pd_host.hpp"
#include "schroeder.hpp"

namespace object_lines {

struct Line {
    const t_sample* buf;
    quillmoss::t_written* written;
    int channel; // from 1
};

template <int Lines> void add_channels(std::vector<Line>& lines, quillmoss::t_channels<Lines>& ch)
{
    for (std::int32_t c = 0; c < ch.x_size; ++c)
        if (quillmoss::channel_live(ch.x_vec[c]))
            for (quillmoss::t_line& l : ch.x_vec[c].x_line)
                lines.push_back(Line{l.x_buf, &l.x_written, static_cast<int>(c) + 2});
}

template <typename Record> std::vector<Line> one_line_each(const host::Object& obj)
{
    auto* x = obj.record<Record>();
    std::vector<Line> lines{Line{x->x_buf, &x->x_written, 1}};
    add_channels(lines, x->x_channels);
    return lines;
}

inline std::vector<Line> lines_of(const host::Object& obj)
{
    const std::string name = obj.object_class()->name;
    if (name == "comb~")
        return one_line_each<quillmoss::t_comb>(obj);
    if (name == "allpass~")
        return one_line_each<quillmoss::t_allpass>(obj);
    if (name == "delay~")
        return one_line_each<quillmoss::t_delay>(obj);
    auto* x = obj.record<quillmoss::t_schroeder>();
    const t_sample* bufs[6] = {x->x_buf1, x->x_buf2, x->x_buf3, x->x_buf4, x->x_buf5, x->x_buf6};
    std::vector<Line> lines;
    for (int k = 0; k < 6; ++k)
        lines.push_back(Line{bufs[k], &x->x_written[k], 1});
    add_channels(lines, x->x_channels);
    return lines;
}

// Whether every slot of every buffer of every channel satisfies ok.
template <typename Pred> bool every_slot(const host::Object& obj, Pred ok)
{
    for (const Line& l : lines_of(obj))
        if (!std::all_of(l.buf, l.buf + quillmoss::DELBUF_SAMPLES, ok))
            return false;
    return true;
}

} // namespace object_lines
