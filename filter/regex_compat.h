// The two-call regular-expression interface the filters were written against,
// over POSIX extended regular expressions (regcomp with REG_EXTENDED, regexec).
//
// re_comp compiles one expression and makes it the current one; re_exec
// matches a text against the current expression. Only one expression is
// current at a time, as the interface has always behaved.
//
// Compiled expressions are kept in a small cache keyed by their exact text, so
// that the filters, which compile the same few expressions for every path of a
// walk, do not pay for regcomp again and again. The cache never changes a
// result: the same text always compiles to the same expression.
#pragma once

// Compiles expr (extended syntax, case-sensitive) as the current expression.
// Returns null on success, or a static text describing the failure; after a
// failure no expression is current. A null or empty expr keeps the current
// expression ("No previous regular expression" when there is none).
const char* re_comp(const char* expr);

// 1 when text matches the current expression, 0 when it does not, -1 when no
// expression is current.
int re_exec(const char* text);

// Turns the cache of compiled expressions on or off (it is on at start);
// returns the previous state. Turning it off releases every cached expression
// except the current one.
int re_cache(int enable);

// Releases the current expression and the cache.
void re_release();
