#!/usr/bin/perl
# Collects the catalogue messages of the sources into a gencat source file.
#
#   extract.pl -o quov.msg [-r source-root] [-l list-file] [file ...]
#
# A catalogue message is a call
#   dprintfx(flags, set, number, "default text", ...)
#   dprintfToBuf(buf, flags, set, number, "default text", ...)
#   qv_catgets(set, number, "default text")
#   catgets(catd, set, number, "default text")
#   set_disp_rec(record, "default title", set, number, width)
# whose set and number are integer literals and whose text is one or more
# adjacent string literals (they may be split over lines). Calls of another
# shape are not catalogue messages and are passed over. The same set and
# number with a second, different text is reported as a warning and the first
# text (files in the order given, calls in file order) is kept.
use strict;
use warnings;

my ($out, $root, @files);
while (@ARGV) {
    my $a = shift @ARGV;
    if ($a eq '-o') { $out = shift @ARGV; }
    elsif ($a eq '-r') { $root = shift @ARGV; }
    elsif ($a eq '-l') {
        my $list = shift @ARGV;
        open(my $fh, '<', $list) or die "extract.pl: cannot read $list: $!\n";
        while (my $l = <$fh>) {
            chomp $l;
            push @files, $l if $l ne '';
        }
        close $fh;
    }
    else { push @files, $a; }
}
die "usage: extract.pl -o output.msg [-r root] [-l list] [file ...]\n" unless defined $out;

# Argument positions (set, number, text) and the least argument count per call.
my %calls = (
    dprintfx     => [1, 2, 3],
    dprintfToBuf => [2, 3, 4],
    qv_catgets   => [0, 1, 2],
    catgets      => [1, 2, 3],
    set_disp_rec => [2, 3, 1],   # a listing column's title
);

my %msg;       # "set number" -> text
my %where;     # "set number" -> file:line of the kept text
my $warnings = 0;

sub shown { my $f = shift; if (defined $root && index($f, "$root/") == 0) { return substr($f, length($root) + 1); } return $f; }

# Value of a C string literal body (between the quotes).
sub decode_literal {
    my $s = shift;
    my $v = '';
    my $i = 0;
    my %simple = (n => "\n", t => "\t", r => "\r", v => "\x0b", b => "\x08", f => "\x0c", a => "\x07",
                  e => "\x1b", '\\' => '\\', '"' => '"', "'" => "'", '?' => '?');
    while ($i < length $s) {
        my $c = substr($s, $i, 1);
        if ($c ne '\\') { $v .= $c; $i++; next; }
        my $n = substr($s, $i + 1, 1);
        if (exists $simple{$n}) { $v .= $simple{$n}; $i += 2; }
        elsif ($n =~ /[0-7]/) {
            substr($s, $i + 1) =~ /^([0-7]{1,3})/;
            $v .= chr(oct($1) & 0xff); $i += 1 + length $1;
        }
        elsif ($n eq 'x') {
            substr($s, $i + 2) =~ /^([0-9A-Fa-f]+)/;
            my $h = defined $1 ? $1 : '0';
            $v .= chr(hex($h) & 0xff); $i += 2 + (defined $1 ? length $1 : 0);
        }
        elsif ($n eq "\n") { $i += 2; }
        else { $v .= $n; $i += 2; }
    }
    return $v;
}

# A text as gencat reads it between quotes.
sub encode_gencat {
    my $v = shift;
    my $o = '';
    for my $c (split //, $v) {
        my $o_c = ord $c;
        if ($c eq '\\') { $o .= '\\\\'; }
        elsif ($c eq '"') { $o .= '\\"'; }
        elsif ($c eq "\n") { $o .= '\\n'; }
        elsif ($c eq "\t") { $o .= '\\t'; }
        elsif ($c eq "\r") { $o .= '\\r'; }
        elsif ($c eq "\x0b") { $o .= '\\v'; }
        elsif ($c eq "\x08") { $o .= '\\b'; }
        elsif ($c eq "\x0c") { $o .= '\\f'; }
        elsif ($o_c < 32 || $o_c == 127) { $o .= sprintf('\\%03o', $o_c); }
        else { $o .= $c; }
    }
    return $o;
}

sub int_literal {
    my $t = shift;
    return undef unless $t->[0] eq 'num';
    my $s = $t->[1];
    $s =~ s/[uUlL]+$//;
    return hex($s) if $s =~ /^0[xX][0-9A-Fa-f]+$/;
    return oct($s) if $s =~ /^0[0-7]+$/;
    return $s + 0 if $s =~ /^[0-9]+$/;
    return undef;
}

# Tokens of one file: [kind, value, line] with kind id, num, str, chr or punct.
sub tokenize {
    my ($text) = @_;
    my @tok;
    my $line = 1;
    pos($text) = 0;
    while (pos($text) < length $text) {
        if ($text =~ /\G(\n)/gc) { $line++; next; }
        if ($text =~ /\G[ \t\r\f\x0b]+/gc) { next; }
        if ($text =~ /\G\\\n/gc) { $line++; next; }
        if ($text =~ /\G\/\/[^\n]*/gc) { next; }
        if ($text =~ /\G\/\*(.*?)\*\//gcs) { $line += ($1 =~ tr/\n//); next; }
        if ($text =~ /\G(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(/gc) {   # raw string: skipped
            my $end = ")$1\"";
            my $at = index($text, $end, pos($text));
            $at = length $text if $at < 0;
            my $body = substr($text, pos($text), $at - pos($text));
            $line += ($body =~ tr/\n//);
            pos($text) = $at + length $end;
            push @tok, ['raw', '', $line];
            next;
        }
        if ($text =~ /\G(u8|u|U|L)"((?:[^"\\\n]|\\.)*)"/gcs) { push @tok, ['wstr', $2, $line]; next; }
        if ($text =~ /\G"((?:[^"\\\n]|\\.)*)"/gcs) {
            my $body = $1;
            push @tok, ['str', $body, $line];
            $line += ($body =~ tr/\n//);
            next;
        }
        if ($text =~ /\G(?:u8|u|U|L)?'((?:[^'\\\n]|\\.)*)'/gc) { push @tok, ['chr', $1, $line]; next; }
        if ($text =~ /\G([A-Za-z_][A-Za-z_0-9]*)/gc) { push @tok, ['id', $1, $line]; next; }
        if ($text =~ /\G(\.?[0-9](?:[0-9A-Za-z_.']|[eEpP][+-])*)/gc) { push @tok, ['num', $1, $line]; next; }
        if ($text =~ /\G(->|::|.)/gcs) { push @tok, ['punct', $1, $line]; next; }
    }
    return @tok;
}

for my $file (@files) {
    open(my $fh, '<', $file) or do { warn "extract.pl: cannot read $file: $!\n"; next; };
    local $/;
    my $text = <$fh>;
    close $fh;
    next unless $text =~ /\b(?:dprintfx|dprintfToBuf|qv_catgets|catgets|set_disp_rec)\b/;
    my @tok = tokenize($text);
    for (my $i = 0; $i < @tok; $i++) {
        my $t = $tok[$i];
        next unless $t->[0] eq 'id' && exists $calls{$t->[1]};
        next unless $i + 1 < @tok && $tok[$i + 1][0] eq 'punct' && $tok[$i + 1][1] eq '(';
        # Split the arguments at commas outside brackets.
        my @args = ([]);
        my $depth = 0;
        my $j;
        for ($j = $i + 2; $j < @tok; $j++) {
            my $k = $tok[$j];
            if ($k->[0] eq 'punct') {
                if ($k->[1] =~ /^[(\[{]$/) { $depth++; }
                elsif ($k->[1] =~ /^[)\]}]$/) {
                    last if $depth == 0;
                    $depth--;
                }
                elsif ($k->[1] eq ',' && $depth == 0) { push @args, []; next; }
            }
            push @{$args[-1]}, $k;
        }
        my ($si, $ni, $ti) = @{$calls{$t->[1]}};
        next unless @args > $ti;
        next unless @{$args[$si]} == 1 && @{$args[$ni]} == 1;
        my $set = int_literal($args[$si][0]);
        my $num = int_literal($args[$ni][0]);
        next unless defined $set && defined $num;
        my @parts = @{$args[$ti]};
        next unless @parts && !grep { $_->[0] ne 'str' } @parts;
        my $value = join '', map { decode_literal($_->[1]) } @parts;
        my $key = "$set $num";
        my $at = shown($file) . ':' . $t->[2];
        if (exists $msg{$key}) {
            if ($msg{$key} ne $value) {
                print STDERR "$at: warning: catalogue message set $set number $num has another default text"
                    . " at $where{$key}; keeping that one\n";
                $warnings++;
            }
            next;
        }
        $msg{$key} = $value;
        $where{$key} = $at;
    }
}

my $tmp = "$out.tmp$$";
open(my $o, '>', $tmp) or die "extract.pl: cannot write $tmp: $!\n";
print $o "\$ Message catalogue of the system, collected from the default texts in the sources\n";
print $o "\$ by nls/extract.pl at build time. Do not edit: change the text in the source.\n";
print $o "\$quote \"\n";
my $cur;
for my $key (sort { my @a = split / /, $a; my @b = split / /, $b; $a[0] <=> $b[0] || $a[1] <=> $b[1] } keys %msg) {
    my ($set, $num) = split / /, $key;
    next if $set < 1 || $num < 1;
    if (!defined $cur || $cur != $set) { print $o "\n\$set $set\n"; $cur = $set; }
    print $o "$num \"" . encode_gencat($msg{$key}) . "\"\n";
}
close $o or die "extract.pl: cannot write $tmp: $!\n";
rename($tmp, $out) or die "extract.pl: cannot rename $tmp to $out: $!\n";
exit 0;
