// Text conversions of the configuration database command: the splitting of
// the -c words into keyword=value items, and the conversion of a cluster
// toolkit's topology file into a configuration file and an administration
// file.
#ifndef QV_CONFIGTEXTCONV_H
#define QV_CONFIGTEXTCONV_H

// Splits `words` (NULL-ended) into keyword=value items at `sep` ('='): a
// NULL-ended array of malloc'd strings, or NULL when the words do not form a
// valid list. Scanning from the end, each key-value '=' takes the word
// before it as its key; "!=", "==", ">=" and "<=" belong to values; words
// before the first keyword make the list invalid. An item without '=' gets
// one appended (an empty value). Words none of which holds a '=' are bare
// keywords, each an item with an empty value. Memory exhaustion prints
// 2512-010 and ends the program with exit status 255.
char** strings_convert(char** words, char sep);

// True for a line that is not a comment or blank, does not begin with '#',
// and holds a ':'.
int is_label_line(const char* line);
int ckcommentln(const char* line);
int blankline(const char* line);

// Converts the topology file: the "qv-config" and "qv-setup" stanzas go to
// the configuration text (appended to `config_file` at the end), the
// "qv-regions" stanzas to `admin_file`. Returns the number of "qv-config"
// and "qv-regions" stanzas; 0 when the topology file cannot be opened.
int gen_tmp_configs(const char* topology_file, const char* config_file, const char* admin_file);

#endif
