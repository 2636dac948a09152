// Byte strings and character streams: the growable NUL-terminated byte
// string StringBuffer, character input streams, bracketed output streams and
// the byte sink of the XML writer.
#ifndef DOVOVI_DOVOVIIO_BASE_H
#define DOVOVI_DOVOVIIO_BASE_H

#include <stdint.h>

#include "dovovi_export.h"

namespace dovovi {

// A growable, NUL-terminated byte string in one slab block.
//
// It grows by 80 bytes of slack at a time and always keeps one byte free for
// the terminating NUL.  AddByte and AddUTF8 refuse a zero byte and refuse to
// grow once the string is longer than 65536 bytes; AddString has no limit.
// Results of type int are 0 on success and -1 on failure; a failed append
// leaves the content as it was.
class DOVOVI_EXPORT StringBuffer {
  public:
    StringBuffer() : data(nullptr), cursor(nullptr), room(0) {}
    ~StringBuffer();
    StringBuffer(const StringBuffer &) = delete;
    StringBuffer &operator=(const StringBuffer &) = delete;

    // Releases the storage; the builder is empty again.
    void Clear();
    // Length in bytes, 0 without storage.
    uint32_t Len() const { return data ? (uint32_t)(cursor - data) : 0; }

    // Appends one byte; -1 for a zero byte, refused growth or no memory.
    int AddByte(unsigned char b) {
        if (data && room > 1 && b != 0) {
            *cursor++ = (char)b;
            room--;
            return 0;
        }
        return AddByteSlow(b);
    }
    // Appends the UTF-8 form of a code point byte by byte (values above
    // 0x10FFFF become '.'); stops at the first refused byte.
    int AddUTF8(unsigned long codepoint);
    // Appends n bytes (zero bytes included); n = 0 does nothing.
    int AddString(const char *s, unsigned long n);
    // Appends a NUL-terminated string without its NUL.
    int AddString(const char *s);

    void RemoveLastByte();
    // Drops the final UTF-8 sequence (or the final byte).
    void RemoveLastUTF8();
    // Drops trailing TAB, LF, CR and SPACE.
    void StripTrailingWhiteSpace();

    // The NUL-terminated content, owned by the builder and valid until it
    // next changes; "" (never NULL) without storage.
    char *GetString();
    // Hands the NUL-terminated storage to the caller, who releases it with
    // slab_cbcontext_free; the builder is left without storage.  NULL when
    // no storage could be made for an empty string.
    char *StealString();

    char *data;
    char *cursor;
    uint32_t room;

  private:
    int AddByteSlow(unsigned char b);
};

// A source of characters with a one-character push-back.  End of data is
// 0xFFFFFFFF from GetCharISO8859_1 and the all-ones unsigned long from
// GetCharUnicode.
class DOVOVI_EXPORT IInputStream {
  public:
    virtual ~IInputStream() {}
    // Next character as ISO-8859-1 (0..255); characters outside it are '?'.
    virtual unsigned int GetCharISO8859_1() = 0;
    // Next character as a code point.
    virtual unsigned long GetCharUnicode() = 0;
    // Pushes the last character back; 0, or -1 when there is none.
    virtual int UngetChar() = 0;
};

// Reads characters from a caller's block of bytes or UTF-8, without copying
// it; the block must outlive the stream.  Each byte that does not start a
// valid UTF-8 character reads as one '?'.
class DOVOVI_EXPORT BufferInputStream : public IInputStream {
  public:
    BufferInputStream(char *block, unsigned long size, bool utf8)
        : start(block), left(size), pos(block), utf8(utf8), last(nullptr) {}
    ~BufferInputStream() override {}
    unsigned int GetCharISO8859_1() override;
    unsigned long GetCharUnicode() override;
    int UngetChar() override;

    char *start;
    unsigned long left;
    char *pos;
    bool utf8;
    char *last;
};

// Receives output as Start, any number of Line and Binary writes, End.
class DOVOVI_EXPORT IOutputStream {
  public:
    virtual ~IOutputStream() {}
    virtual void Start(bool discard) = 0;
    virtual void Line(char *text) = 0;
    virtual void Binary(unsigned char *data, unsigned long n) = 0;
    virtual void End() = 0;
};

// Implemented by the owner of a BufferOutputStream: receives the collected
// output at End.  The bytes belong to the stream and are released after the
// call; copy what is needed.  data is NULL and n 0 when nothing was collected.
class DOVOVI_EXPORT IBufferOutputStreamOwner {
  public:
    virtual ~IBufferOutputStreamOwner() {}
    virtual void StreamEnd(bool failed, unsigned char *data, unsigned long n) = 0;
};

// Collects output in one growing block and delivers it to its owner at End.
// At each growth the block's room for data at least doubles (within
// max_size), so that collecting is linear in the size of the output.
// With max_size not 0, a total above max_size turns the stream into the
// failed state until the next Start (what came before is still delivered).
class DOVOVI_EXPORT BufferOutputStream : public IOutputStream {
  public:
    BufferOutputStream(IBufferOutputStreamOwner *owner, unsigned long max_size, bool add_newline, bool never_discard)
        : owner(owner), buffer(nullptr), room(0), cursor(nullptr), failed(false), max_size(max_size),
          add_newline(add_newline), never_discard(never_discard) {}
    ~BufferOutputStream() override;
    BufferOutputStream(const BufferOutputStream &) = delete;
    BufferOutputStream &operator=(const BufferOutputStream &) = delete;

    // Drops undelivered output; starts accepting unless discard is set (and
    // never_discard is not).
    void Start(bool discard) override;
    // The text without its NUL, then a line feed when add_newline is set.
    void Line(char *text) override;
    void Binary(unsigned char *data, unsigned long n) override;
    // Delivers to the owner and releases the block.
    void End() override;

    IBufferOutputStreamOwner *owner;
    unsigned char *buffer;
    unsigned long room;
    unsigned char *cursor;
    bool failed;
    unsigned long max_size;
    bool add_newline;
    bool never_discard;
};

// The byte sink of the XML writer, implemented by the caller.
class DOVOVI_EXPORT IStreamer {
  public:
    virtual ~IStreamer() {}
    // Receives n bytes.
    virtual void out_bytes(char const *data, unsigned long n) = 0;
    // out_bytes of the string without its NUL.
    void out_string(char const *s);
    // Formats into a 1024-byte buffer (longer output is cut to 1023
    // characters) and writes the result.
    void format(char const *fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace dovovi

#endif
