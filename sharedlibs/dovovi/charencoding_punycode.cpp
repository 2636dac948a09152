// Punycode (RFC 3492): base 36, tmin 1, tmax 26, skew 38, damp 700, initial
// bias 72, initial code point 128, delimiter '-', 32-bit unsigned arithmetic
// with every overflow detected.
#include <string.h>

#include "charencoding.h"

namespace {

const unsigned int kBase = 36;
const unsigned int kTmin = 1;
const unsigned int kTmax = 26;
const unsigned int kSkew = 38;
const unsigned int kDamp = 700;
const unsigned int kInitialBias = 72;
const unsigned int kInitialN = 0x80;
const char kDelimiter = '-';
const unsigned int kMaxInt = 0xFFFFFFFFu;

inline bool IsBasic(unsigned int cp) { return cp < 0x80; }

// The digit value of a character (0-9, A-Z, a-z), or kBase for none.
inline unsigned int DigitValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    return kBase;
}

// The character for digit d (0 to 35): a-z (A-Z when upper), then 0-9.
inline char DigitChar(unsigned int d, bool upper) {
    return d < 26 ? (char)((upper ? 'A' : 'a') + d) : (char)('0' + d - 26);
}

// A basic code point in the case its flag asks for (letters only).
inline char BasicInCase(unsigned int cp, bool upper) {
    if (upper && cp >= 'a' && cp <= 'z')
        return (char)(cp - 'a' + 'A');
    if (!upper && cp >= 'A' && cp <= 'Z')
        return (char)(cp - 'A' + 'a');
    return (char)cp;
}

inline unsigned int Threshold(unsigned int k, unsigned int bias) {
    return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

unsigned int Adapt(unsigned int delta, unsigned int numpoints, bool first_time) {
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    unsigned int k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

punycode_status punycode_encode(unsigned int input_length, const unsigned int input[], const unsigned char case_flags[],
                                unsigned int *output_length, char output[]) {
    const unsigned int max_out = *output_length;
    unsigned int out = 0;

    for (unsigned int j = 0; j < input_length; j++) {
        if (!IsBasic(input[j]))
            continue;
        // Room for this character and, at the least, the delimiter.
        if (max_out - out < 2)
            return punycode_big_output;
        output[out++] = case_flags ? BasicInCase(input[j], case_flags[j] != 0) : (char)input[j];
    }

    const unsigned int b = out;
    unsigned int h = b;
    if (b > 0)
        output[out++] = kDelimiter;

    unsigned int n = kInitialN, delta = 0, bias = kInitialBias;
    while (h < input_length) {
        // The smallest code point not yet handled.
        unsigned int m = kMaxInt;
        for (unsigned int j = 0; j < input_length; j++)
            if (input[j] >= n && input[j] < m)
                m = input[j];
        if (m - n > (kMaxInt - delta) / (h + 1))
            return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;

        for (unsigned int j = 0; j < input_length; j++) {
            if (input[j] < n) {
                if (++delta == 0)
                    return punycode_overflow;
            }
            if (input[j] != n)
                continue;
            // delta as a generalised variable-length integer.
            unsigned int q = delta;
            for (unsigned int k = kBase;; k += kBase) {
                if (out >= max_out)
                    return punycode_big_output;
                unsigned int t = Threshold(k, bias);
                if (q < t)
                    break;
                output[out++] = DigitChar(t + (q - t) % (kBase - t), false);
                q = (q - t) / (kBase - t);
            }
            output[out++] = DigitChar(q, case_flags && case_flags[j]);
            bias = Adapt(delta, h + 1, h == b);
            delta = 0;
            h++;
        }
        delta++;
        n++;
    }
    *output_length = out;
    return punycode_success;
}

punycode_status punycode_decode(unsigned int input_length, const char input[], unsigned int *output_length,
                                unsigned int output[], unsigned char case_flags[]) {
    const unsigned int max_out = *output_length;
    const unsigned char *in_bytes = reinterpret_cast<const unsigned char *>(input);

    // Everything before the last delimiter is basic code points.
    unsigned int b = 0;
    for (unsigned int j = 0; j < input_length; j++)
        if (in_bytes[j] == (unsigned char)kDelimiter)
            b = j;
    if (b > max_out)
        return punycode_big_output;

    unsigned int out = 0;
    for (unsigned int j = 0; j < b; j++) {
        if (!IsBasic(in_bytes[j]))
            return punycode_bad_input;
        if (case_flags)
            case_flags[out] = in_bytes[j] >= 'A' && in_bytes[j] <= 'Z';
        output[out++] = in_bytes[j];
    }

    unsigned int n = kInitialN, i = 0, bias = kInitialBias;
    // The delimiter itself is skipped only when basic code points precede it.
    for (unsigned int in = b > 0 ? b + 1 : 0; in < input_length; out++) {
        unsigned int oldi = i, w = 1;
        for (unsigned int k = kBase;; k += kBase) {
            if (in >= input_length)
                return punycode_bad_input;
            unsigned int digit = DigitValue(in_bytes[in++]);
            if (digit >= kBase)
                return punycode_bad_input;
            if (digit > (kMaxInt - i) / w)
                return punycode_overflow;
            i += digit * w;
            unsigned int t = Threshold(k, bias);
            if (digit < t)
                break;
            if (w > kMaxInt / (kBase - t))
                return punycode_overflow;
            w *= kBase - t;
        }
        bias = Adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > kMaxInt - n)
            return punycode_overflow;
        n += i / (out + 1);
        i %= out + 1;

        if (out >= max_out)
            return punycode_big_output;
        if (case_flags) {
            memmove(case_flags + i + 1, case_flags + i, out - i);
            // The case of the last digit carries the flag.
            unsigned char last = in_bytes[in - 1];
            case_flags[i] = last >= 'A' && last <= 'Z';
        }
        memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}
