// SPDX-License-Identifier: GPL-3.0-or-later
// The entity table of the text encodings and the single-entity conversions.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/encodings.h"

namespace {

// One row of the table. The name is stored whole, with '&' and ';', so that encode_entity can
// return it as it stands and decode_entity can match it with one strcmp. Codes may repeat; if a
// name did, only its first row would ever be decoded.
struct entity {
    unsigned char code;
    const char* name;
};

// Lookups run in table order, so for a code with two names the first one is written.
const entity entity_table[] = {
    {7, "&bel;"},       {10, "&lf;"},       {13, "&cr;"},      {32, "&sp;"},
    {33, "&excl;"},     {34, "&quot;"},     {34, "&dquot;"},   {35, "&num;"},
    {36, "&dollar;"},   {37, "&percnt;"},   {38, "&amp;"},     {39, "&apos;"},
    {40, "&lpar;"},     {41, "&rpar;"},     {42, "&ast;"},     {43, "&plus;"},
    {44, "&comma;"},    {45, "&hyphen;"},   {45, "&minus;"},   {46, "&period;"},
    {47, "&sol;"},      {58, "&colon;"},    {59, "&semi;"},
    {60, "&lt;"},       {61, "&equals;"},   {62, "&gt;"},      {63, "&quest;"},
    {64, "&commat;"},   {91, "&lsqb;"},     {92, "&bsol;"},    {93, "&rsqb;"},
    {94, "&circ;"},     {95, "&lowbar;"},   {95, "&horbar;"},  {96, "&grave;"},
    {123, "&lcub;"},    {124, "&verbar;"},  {125, "&rcub;"},   {126, "&tilde;"},
    {130, "&lsquor;"},  {132, "&ldquor;"},  {133, "&ldots;"},  {138, "&Scaron;"},
    {139, "&lsaquo;"},  {140, "&OElig;"},
    {145, "&lsquo;"},   {145, "&rsquor;"},  {146, "&rsquo;"},  {147, "&ldquo;"},
    {147, "&rdquor;"},  {148, "&rdquo;"},   {149, "&bull;"},   {150, "&ndash;"},
    {150, "&endash;"},  {151, "&mdash;"},   {151, "&emdash;"},
    // Latin-1, one per code from 160 to 255.
    {160, "&nbsp;"},    {161, "&iexcl;"},   {162, "&cent;"},   {163, "&pound;"},
    {164, "&curren;"},  {165, "&yen;"},     {166, "&brvbar;"}, {167, "&sect;"},
    {168, "&uml;"},     {169, "&copy;"},    {170, "&ordf;"},   {171, "&laquo;"},
    {172, "&not;"},     {173, "&shy;"},     {174, "&reg;"},    {175, "&macr;"},
    {176, "&deg;"},     {177, "&plusmn;"},  {178, "&sup2;"},   {179, "&sup3;"},
    {180, "&acute;"},   {181, "&micro;"},   {182, "&para;"},   {183, "&middot;"},
    {184, "&cedil;"},   {185, "&sup1;"},    {186, "&ordm;"},   {187, "&raquo;"},
    {188, "&frac14;"},  {189, "&frac12;"},  {190, "&frac34;"}, {191, "&iquest;"},
    {192, "&Agrave;"},  {193, "&Aacute;"},  {194, "&Acirc;"},  {195, "&Atilde;"},
    {196, "&Auml;"},    {197, "&Aring;"},   {198, "&AElig;"},  {199, "&Ccedil;"},
    {200, "&Egrave;"},  {201, "&Eacute;"},  {202, "&Ecirc;"},  {203, "&Euml;"},
    {204, "&Igrave;"},  {205, "&Iacute;"},  {206, "&Icirc;"},  {207, "&Iuml;"},
    {208, "&ETH;"},     {209, "&Ntilde;"},  {210, "&Ograve;"}, {211, "&Oacute;"},
    {212, "&Ocirc;"},   {213, "&Otilde;"},  {214, "&Ouml;"},   {215, "&times;"},
    {216, "&Oslash;"},  {217, "&Ugrave;"},  {218, "&Uacute;"}, {219, "&Ucirc;"},
    {220, "&Uuml;"},    {221, "&Yacute;"},  {222, "&THORN;"},  {223, "&szlig;"},
    {224, "&agrave;"},  {225, "&aacute;"},  {226, "&acirc;"},  {227, "&atilde;"},
    {228, "&auml;"},    {229, "&aring;"},   {230, "&aelig;"},  {231, "&ccedil;"},
    {232, "&egrave;"},  {233, "&eacute;"},  {234, "&ecirc;"},  {235, "&euml;"},
    {236, "&igrave;"},  {237, "&iacute;"},  {238, "&icirc;"},  {239, "&iuml;"},
    {240, "&eth;"},     {241, "&ntilde;"},  {242, "&ograve;"}, {243, "&oacute;"},
    {244, "&ocirc;"},   {245, "&otilde;"},  {246, "&ouml;"},   {247, "&divide;"},
    {248, "&oslash;"},  {249, "&ugrave;"},  {250, "&uacute;"}, {251, "&ucirc;"},
    {252, "&uuml;"},    {253, "&yacute;"},  {254, "&thorn;"},  {255, "&yuml;"},
};
// Catches a row lost or doubled while editing the table; it does not check that a code and its
// name belong together.
static_assert(sizeof entity_table / sizeof entity_table[0] == 152, "the entity table has 152 entries");

// The low eight bits of the decimal number at the start of s, as atoi reads it; computed
// modulo 256 so that an over-long digit string cannot overflow.
unsigned char low_byte_of_decimal(const char* s) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = *s == '-';
    // Takes one sign at most; a second one is no digit, so the loop below ends at once and the
    // result is 0.
    if (*s == '-' || *s == '+') ++s;
    unsigned value = 0;
    // Masking at each step gives the same low byte as masking once at the end: "300" runs 3, 30,
    // 300 & 0xFF = 44. The loop stops at the first non-digit, normally the ';' of the entity.
    for (; *s >= '0' && *s <= '9'; ++s) value = (value * 10 + static_cast<unsigned>(*s - '0')) & 0xFF;
    // The outer mask matters for "-0", where 256 - 0 would not fit a byte; "-1" gives 255.
    return static_cast<unsigned char>(negative ? (256 - value) & 0xFF : value);
}

}  // namespace

std::string encode_entity(unsigned char c) {
    for (const entity& e : entity_table) {
        if (e.code == c) return e.name;
    }
    // The longest result, such as "&#128;", takes six characters and the terminator. Smaller codes
    // are padded with zeros, so 9 becomes "&#009;", which decode_entity reads back as decimal 9.
    char buf[8];
    snprintf(buf, sizeof buf, "&#%.3d;", c);
    return buf;
}

// Tries the table first, then the numeric form, then gives up with '&'. Names are case-sensitive:
// "&Auml;" is 196 and "&auml;" is 228. The number of characters used is not returned, so a caller
// has to find the end of the entity itself.
unsigned char decode_entity(std::string_view text) {
    // The name: up to 31 characters from the '&' to the ';' (or the end), with the ';' added.
    char name[33];
    size_t n = 0;
    // The size test comes first because a view need not end in a zero byte. With n at most 31, the
    // ';' lands at index 31 and the terminator at 32, the last place in name.
    while (n < text.size() && n < 31 && text[n] != ';' && text[n] != '\0') {
        name[n] = text[n];
        ++n;
    }
    // Added even when the text ended without one, so a final "&lt" still matches "&lt;".
    name[n++] = ';';
    name[n] = '\0';
    for (const entity& e : entity_table) {
        if (strcmp(e.name, name) == 0) return e.code;
    }
    // Skips "&#" and reads decimal digits: "&#065;" gives 65, and a name with no digits there
    // gives 0.
    if (n > 1 && name[1] == '#') return low_byte_of_decimal(name + 2);
    fprintf(stderr, "Unknown XML entity \"%s\"\n", name);
    return '&';
}
