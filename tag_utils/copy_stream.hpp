#pragma once
// A TagLib stream that looks like a writable copy of a file without making one: reads come
// from the source (opened read-only, never written), changes are kept in memory as pieces,
// and `write_to` writes the result out once, the unchanged ranges copied in the kernel.
// TagLib's own in-file rewrite moves the whole audio in 1 KiB steps when a tag grows; this
// costs one copy of the file instead.
#include <taglib/tiostream.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/outcome.hpp"

namespace tunvera::tag_utils {

class CopyStream : public TagLib::IOStream {
  public:
    // Check is_open() after construction.
    explicit CopyStream(const std::string& source);
    // Over a file already opened (files::open_regular), named `source` in messages.
    CopyStream(files::RegularFile file, std::string source);
    ~CopyStream() override;
    CopyStream(const CopyStream&) = delete;
    CopyStream& operator=(const CopyStream&) = delete;

    bool is_open() const { return static_cast<bool>(fd_); }
    const std::string& open_error() const { return open_error_; }
    bool changed() const { return changed_; }
    // Writes the whole content to `out_fd` from its current position.
    Outcome<void> write_to(int out_fd, const std::string& out_path) const;

    // Up to `length` of the source's own bytes at `offset`, as they are on disk.
    std::string read_source(long long offset, long long length) const;
    long long source_length() const { return source_length_; }
    // Reads of the source's bytes from `from` up to `to` come back short, as at the end of
    // the file. TagLib looks for audio frames byte by byte, in a file without any through all
    // of it; its tags lie at the ends.
    void hide_source(long long from, long long to);

    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0,
                unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return is_open(); }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override { return static_cast<long>(position_); }
    long length() override { return static_cast<long>(length_); }
    void truncate(long length) override;

  private:
    struct Piece {
        long long source_offset = -1;  // -1: the bytes are in `memory`
        std::string memory;
        long long length = 0;
    };
    void adopt(files::RegularFile file);
    // Replaces `count` bytes at `at` with `data`.
    void splice(long long at, long long count, const std::string& data);

    std::string path_;
    std::string open_error_;
    files::Fd fd_;
    std::vector<Piece> pieces_;
    long long length_ = 0;
    long long source_length_ = 0;
    long long hidden_from_ = -1;
    long long hidden_to_ = -1;
    long long position_ = 0;
    bool changed_ = false;
};

}  // namespace tunvera::tag_utils
