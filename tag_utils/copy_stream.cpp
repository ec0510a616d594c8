/*
 * Presents an editable byte stream over a read-only source by keeping an ordered list of pieces,
 * each a range of the source or bytes held in memory. The pieces joined in order are the content,
 * and length_ is the sum of their lengths. Every edit goes through splice, which rebuilds the
 * list; readBlock and write_to walk it from the front. Reads and writeBlock share position_, while
 * insert, removeBlock and truncate leave it where it was.
 */
#include "tag_utils/copy_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.hpp"

namespace tunvera::tag_utils {

CopyStream::CopyStream(const std::string& source) : path_(source) {
    auto opened = files::open_regular(source);
    if (!opened.ok()) {
        open_error_ = opened.error;
        return;
    }
    adopt(std::move(*opened.value));
}

CopyStream::CopyStream(files::RegularFile file, std::string source) : path_(std::move(source)) {
    adopt(std::move(file));
}

// The length is taken once, from the file's status at opening. An empty file gets no piece, and
// splice adds none of zero length either.
void CopyStream::adopt(files::RegularFile file) {
    fd_ = std::move(file.fd);
    length_ = file.info.st_size;
    source_length_ = length_;
    if (length_ > 0)
        pieces_.push_back(Piece{0, {}, length_});
}

CopyStream::~CopyStream() = default;

// A short result means the end, a hidden range or a failed read, and position_ moves only over the
// bytes returned. A position past the end makes `want` negative and gives an empty block.
TagLib::ByteVector CopyStream::readBlock(unsigned long length) {
    long long want = std::min<long long>(static_cast<long long>(length), length_ - position_);
    if (want <= 0)
        return {};
    std::string out;
    out.reserve(static_cast<size_t>(want));
    long long piece_start = 0;
    for (const auto& piece : pieces_) {
        long long piece_end = piece_start + piece.length;
        // The stream offset of the next byte needed. Pieces ending at or before it are skipped;
        // once bytes have been taken it equals the next piece's start, so `from` is 0 there.
        long long at = position_ + static_cast<long long>(out.size());
        if (static_cast<long long>(out.size()) == want)
            break;
        if (at < piece_end) {
            long long from = at - piece_start;
            long long n = std::min(piece.length - from, want - static_cast<long long>(out.size()));
            if (piece.source_offset < 0) {
                out.append(piece.memory, static_cast<size_t>(from), static_cast<size_t>(n));
            } else {
                const long long offset = piece.source_offset + from;
                const bool hidden =
                    hidden_from_ >= 0 && offset < hidden_to_ && offset + n > hidden_from_;
                // With 100 to 200 hidden, a read of 20 at source offset 90 is cut to 10 bytes; the
                // next one, at 100, gets none.
                if (hidden)
                    n = std::max(0LL, hidden_from_ - offset);
                std::size_t old = out.size();
                out.resize(old + static_cast<size_t>(n));
                ssize_t got =
                    n > 0 ? ::pread(fd_.get(), out.data() + old, static_cast<size_t>(n), offset)
                          : 0;
                if (got < n || hidden) {  // a read error reads as the end, as in TagLib
                    out.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
                    break;
                }
            }
        }
        piece_start = piece_end;
    }
    position_ += static_cast<long long>(out.size());
    return {out.data(), static_cast<unsigned int>(out.size())};
}

// Goes round the pieces, so neither edits nor the hidden range affect it, and position_ stays put
// because pread takes its own offset.
std::string CopyStream::read_source(long long offset, long long length) const {
    std::string out;
    if (offset < 0 || length <= 0 || offset >= source_length_)
        return out;
    out.resize(static_cast<size_t>(std::min(length, source_length_ - offset)));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got,
                            offset + static_cast<long long>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // A partial read goes round the loop again; an error or an early end of the file leaves
        // `out` cut to what arrived.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// One range is held: a later call replaces it, and an empty or reversed one is ignored. write_to
// still copies the hidden bytes.
void CopyStream::hide_source(long long from, long long to) {
    if (from < to) {
        hidden_from_ = from;
        hidden_to_ = to;
    }
}

void CopyStream::splice(long long at, long long count, const std::string& data) {
    // `at` is clamped first because the room left for `count` depends on it.
    at = std::clamp<long long>(at, 0, length_);
    count = std::clamp<long long>(count, 0, length_ - at);
    const long long cut_end = at + count;
    auto slice = [](const Piece& piece, long long from, long long n) {
        Piece part = piece;
        part.length = n;
        if (piece.source_offset < 0) {
            // The memory is trimmed to exactly `n` bytes because write_to writes the whole string,
            // whatever `length` says.
            part.memory = piece.memory.substr(static_cast<size_t>(from), static_cast<size_t>(n));
        } else {
            part.source_offset += from;
        }
        return part;
    };
    std::vector<Piece> out;
    // A cut inside one piece leaves a head, the new data and a tail: two entries more.
    out.reserve(pieces_.size() + 2);
    bool placed = data.empty();
    long long piece_start = 0;
    for (const auto& piece : pieces_) {
        long long piece_end = piece_start + piece.length;
        if (piece_start < at)
            out.push_back(slice(piece, 0, std::min(piece_end, at) - piece_start));
        // The data goes in just before the first bytes that survive the cut. Putting 300 bytes
        // over the first 100 of a 1000-byte source gives a memory piece of 300, then source offset
        // 100 with length 900, 1200 in all.
        if (piece_end > cut_end) {
            if (!placed)
                out.push_back(Piece{-1, data, static_cast<long long>(data.size())});
            placed = true;
            long long from = std::max(piece_start, cut_end) - piece_start;
            out.push_back(slice(piece, from, piece.length - from));
        }
        piece_start = piece_end;
    }
    // No piece reaches beyond the cut when the edit is at the end or the content is empty.
    if (!placed)
        out.push_back(Piece{-1, data, static_cast<long long>(data.size())});
    pieces_ = std::move(out);
    length_ += static_cast<long long>(data.size()) - count;
    changed_ = true;
}

void CopyStream::writeBlock(const TagLib::ByteVector& data) {
    std::string bytes(data.data(), data.size());
    // Past the end, as in a file, the gap reads as zero bytes.
    if (position_ > length_) {
        bytes.insert(0, static_cast<size_t>(position_ - length_), '\0');
        position_ = length_;
    }
    // Writing 30 bytes at 990 of 1000 replaces 10 and lets the stream grow to 1020.
    long long overwritten =
        std::min<long long>(static_cast<long long>(bytes.size()), length_ - position_);
    splice(position_, overwritten, bytes);
    position_ += static_cast<long long>(bytes.size());
}

void CopyStream::insert(const TagLib::ByteVector& data, unsigned long start,
                        unsigned long replace) {
    splice(static_cast<long long>(start), static_cast<long long>(replace),
           std::string(data.data(), data.size()));
}

void CopyStream::removeBlock(unsigned long start, unsigned long length) {
    splice(static_cast<long long>(start), static_cast<long long>(length), {});
}

void CopyStream::seek(long offset, Position p) {
    long long base = p == Beginning ? 0 : p == Current ? position_ : length_;
    // Only the lower bound is held; a position past the end is allowed, and writeBlock fills the
    // gap.
    position_ = std::max<long long>(0, base + offset);
}

void CopyStream::truncate(long length) {
    long long keep = std::max<long long>(0, length);
    if (keep < length_) {
        splice(keep, length_ - keep, {});
    } else if (keep > length_) {
        splice(length_, 0, std::string(static_cast<size_t>(keep - length_), '\0'));
    }
}

Outcome<void> CopyStream::write_to(int out_fd, const std::string& out_path) const {
    // The pieces go out in stream order, so `out_fd` needs no seeking; a failure leaves the
    // earlier pieces written.
    for (const auto& piece : pieces_) {
        std::error_code ec =
            piece.source_offset < 0
                ? files::write_all(out_fd, piece.memory)
                : files::copy_bytes(fd_.get(), piece.source_offset, out_fd, piece.length);
        if (ec)
            return Outcome<void>::failure(FailureKind::file_error,
                                          files::path_reason(out_path, ec));
    }
    return Outcome<void>::success();
}

}  // namespace tunvera::tag_utils
