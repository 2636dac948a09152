// Verbatim capture of chosen elements while the tokenizer reads, and the
// pieces of an enveloped SOAP signature taken from those captures.
//
// A capture is a StringBuffer registered with the unescaper: from the start
// tag's name on it receives every character the tokenizer reads, and loses
// the ones it pushes back, until the element's final '>'.
#include <string.h>

#include "charencoding.h"
#include "dovovi_alloc.h"
#include "xmldata.h"
#include "xmldata_reader_internal.h"

namespace dovovi {

namespace {

void DeleteCapture(StringBuffer *b) {
    if (!b)
        return;
    b->~StringBuffer();
    DV_FREE(b);
}

ExtractInfo *FindExtract(ExtractInfo *list, const char *tagname) {
    for (ExtractInfo *info = list; info; info = info->next)
        if (strcmp(info->tagname, tagname) == 0)
            return info;
    return nullptr;
}

// The content of a captured element: what follows its first '>' up to its
// last '<'.  Consumes text; the result is a new string, or NULL without
// memory.
char *InnerText(char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    unsigned long n = strlen(text);
    unsigned long i = 0;
    char *result;
    for (;;) {
        if (i == n) {  // no '>': nothing inside
            result = DV_STRDUP("");
            DV_FREE(text);
            return result;
        }
        unsigned long used;
        unsigned long c = ConvertSingle_UTF8_ToUnicodeCodepoint(p + i, n - i, &used);
        if (used == 0) {  // not UTF-8: the rest as it is
            result = DV_STRDUP(text + i);
            DV_FREE(text);
            return result;
        }
        i += used;
        if (c == '>')
            break;
    }
    unsigned long start = i;
    unsigned long end = n;
    while (i < n) {
        unsigned long used;
        unsigned long c = ConvertSingle_UTF8_ToUnicodeCodepoint(p + i, n - i, &used);
        if (used == 0)
            break;
        if (c == '<')
            end = i;
        i += used;
    }
    result = DV_STRNDUP(text + start, end - start);
    DV_FREE(text);
    return result;
}

}  // namespace

ExtractInfo *XMLStreamParserInput::AddExtractTagname(char const *tagname, ExtractInfo *parent) {
    if (!tagname)
        return nullptr;
    ExtractInfo *info = static_cast<ExtractInfo *>(DV_CALLOC(1, sizeof(ExtractInfo)));
    if (!info)
        return nullptr;
    info->tagname = DV_STRDUP(tagname);
    if (!info->tagname) {
        DV_FREE(info);
        return nullptr;
    }
    info->buffer = nullptr;
    info->depth = 0;
    info->parent = parent;
    info->repeated = false;
    info->next = extracts;
    extracts = info;
    return info;
}

int XMLStreamParserInput::EnableSoapSignatureExtraction() {
    ExtractInfo *body = AddExtractTagname("Body", nullptr);
    if (!body)
        return -1;
    ExtractInfo *signature = AddExtractTagname("Signature", body);
    if (!signature)
        return -1;
    AddExtractTagname("SignatureValue", signature);
    ExtractInfo *signed_info = AddExtractTagname("SignedInfo", signature);
    if (!signed_info)
        return -1;
    AddExtractTagname("DigestValue", signed_info);
    return 0;
}

// Starts the capture of info with "<", the name as written and the
// character after it.  Without memory the element is not captured, and the
// registration ends: a later element of the name is not the one asked for.
void XMLStreamParserInput::StartCapture(ExtractInfo *info, const char *name, unsigned long terminator) {
    info->depth = -1;
    void *mem = DV_MALLOC(sizeof(StringBuffer));
    if (!mem)
        return;
    StringBuffer *b = new (mem) StringBuffer;
    if (xmlreader::AppendByte(*b, '<') != 0 || xmlreader::AppendBytes(*b, name, strlen(name)) != 0 ||
        xmlreader::AppendUTF8(*b, terminator) != 0) {
        DeleteCapture(b);
        return;
    }
    unescaper->AddExtractBuffer(b);
    if (!unescaper->extracts || unescaper->extracts->buffer != b) {  // no memory for the node
        DeleteCapture(b);
        return;
    }
    info->buffer = b;
    info->depth = 1;
}

// Withdraws a running capture from the unescaper; a capture that missed
// characters for want of memory is dropped.
void XMLStreamParserInput::EndCapture(ExtractInfo *info) {
    if (info->buffer && unescaper) {
        bool failed = unescaper->ExtractBufferFailed(info->buffer);
        unescaper->RemoveExtractBuffer(info->buffer);
        if (failed) {
            DeleteCapture(info->buffer);
            info->buffer = nullptr;
        }
    }
    info->depth = -1;
}

void XMLStreamParserInput::ExtractOpen(char const *name, unsigned long terminator) {
    if (!name || !unescaper)
        return;
    const char *colon = strrchr(name, ':');
    const char *local = colon ? colon + 1 : name;
    for (ExtractInfo *info = extracts; info; info = info->next) {
        if (info->depth >= 1) {
            info->depth++;  // an element opens inside the capture
            continue;
        }
        if (strcmp(info->tagname, local) != 0)
            continue;
        if (info->depth < 0) {
            info->repeated = true;
            continue;
        }
        if (info->parent && info->parent->depth < 1)
            continue;  // only inside the parent's running capture
        StartCapture(info, name, terminator);
    }
}

void XMLStreamParserInput::ExtractClose() {
    for (ExtractInfo *info = extracts; info; info = info->next) {
        if (info->depth == 1)
            EndCapture(info);
        else if (info->depth > 1)
            info->depth--;
    }
}

char *XMLStreamParserInput::GetExtract(char const *tagname) {
    if (!tagname)
        return nullptr;
    ExtractInfo *info = FindExtract(extracts, tagname);
    if (!info || !info->buffer)
        return nullptr;
    if (info->depth >= 1)
        EndCapture(info);
    if (!info->buffer)
        return nullptr;
    char *copy = DV_STRDUP(info->buffer->GetString());
    DeleteCapture(info->buffer);
    info->buffer = nullptr;
    return copy;
}

int XMLStreamParserInput::GetExtractedSoapSignature(unsigned char **body_out, unsigned char **digest_value_out,
                                                    unsigned char **signed_info_out,
                                                    unsigned char **signature_value_out) {
    if (!body_out || !digest_value_out || !signed_info_out || !signature_value_out)
        return -1;
    *body_out = *digest_value_out = *signed_info_out = *signature_value_out = nullptr;
    // A second Body would be what a struct parser reads while the signature
    // covers the first: refuse such a message.
    ExtractInfo *body_info = FindExtract(extracts, "Body");
    if (body_info && body_info->repeated)
        return -1;

    char *body = GetExtract("Body");
    if (!body)
        return -1;
    char *signature = GetExtract("Signature");
    if (!signature) {
        DV_FREE(body);
        return -1;
    }
    // The enveloped-signature transform: the Body without its Signature.
    char *found = strstr(body, signature);
    if (!found) {
        DV_FREE(body);
        DV_FREE(signature);
        return -1;
    }
    size_t cut = strlen(signature);
    memmove(found, found + cut, strlen(found + cut) + 1);

    char *digest_value = GetExtract("DigestValue");
    if (digest_value)
        digest_value = InnerText(digest_value);
    char *signed_info = digest_value ? GetExtract("SignedInfo") : nullptr;
    char *signature_value = signed_info ? GetExtract("SignatureValue") : nullptr;
    if (signature_value)
        signature_value = InnerText(signature_value);
    DV_FREE(signature);
    if (!signature_value) {
        DV_FREE(body);
        DV_FREE(digest_value);
        DV_FREE(signed_info);
        return -1;
    }
    *body_out = reinterpret_cast<unsigned char *>(body);
    *digest_value_out = reinterpret_cast<unsigned char *>(digest_value);
    *signed_info_out = reinterpret_cast<unsigned char *>(signed_info);
    *signature_value_out = reinterpret_cast<unsigned char *>(signature_value);
    return 0;
}

}  // namespace dovovi
