// Delay-line buffers: obtained from and returned to the host's allocator.
#include "delay_line.hpp"

#include <cstring>

namespace quillmoss {

t_sample* delay_buffer_new()
{
    // getbytes hands the block out zero-filled, so a new line is silent.
    return static_cast<t_sample*>(getbytes(DELBUF_BYTES));
}

void delay_buffer_free(t_sample* buf)
{
    if (buf)
        freebytes(buf, DELBUF_BYTES);
}

namespace {

// Adds the slots begin … end - 1 (begin < end) to what a line has written:
// runs that meet or overlap become one.
void add_written(t_written& written, std::int32_t begin, std::int32_t end)
{
    // The runs in order of their first slots, empty ones left out.
    t_slot_run runs[3];
    int count = 0;
    const t_slot_run candidates[3] = {written.x_run[0], written.x_run[1], {begin, end}};
    for (const t_slot_run& r : candidates) {
        if (r.x_begin == r.x_end)
            continue;
        int at = count++;
        for (; at > 0 && runs[at - 1].x_begin > r.x_begin; --at)
            runs[at] = runs[at - 1];
        runs[at] = r;
    }
    // Join each run to the one before when they meet.
    int kept = 0;
    for (int k = 1; k < count; ++k) {
        if (runs[k].x_begin <= runs[kept].x_end) {
            if (runs[k].x_end > runs[kept].x_end)
                runs[kept].x_end = runs[k].x_end;
        } else {
            runs[++kept] = runs[k];
        }
    }
    count = kept + 1;
    // Three runs apart: the two with the smaller gap between them become one.
    if (count == 3) {
        if (runs[1].x_begin - runs[0].x_end <= runs[2].x_begin - runs[1].x_end) {
            runs[0].x_end = runs[1].x_end;
            runs[1] = runs[2];
        } else {
            runs[1].x_end = runs[2].x_end;
        }
        count = 2;
    }
    written.x_run[0] = runs[0];
    written.x_run[1] = count == 2 ? runs[1] : t_slot_run{};
}

} // namespace

void delay_line_mark_runs(t_written& written, std::int32_t first, std::int32_t len, t_int n)
{
    if (n >= len) {
        add_written(written, 0, len);
        return;
    }
    const auto count = static_cast<std::int32_t>(n);
    if (count <= len - first) {
        add_written(written, first, first + count);
    } else {
        add_written(written, first, len);
        add_written(written, 0, first + count - len);
    }
}

void delay_line_clear(t_sample* buf, t_written& written)
{
    for (const t_slot_run& r : written.x_run)
        std::memset(buf + r.x_begin, 0,
                    static_cast<std::size_t>(r.x_end - r.x_begin) * sizeof(t_sample));
    written = t_written{};
}

} // namespace quillmoss
