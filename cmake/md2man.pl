#!/usr/bin/perl
# Makes manual pages from docs/commands.md: every "## name: summary" section
# becomes the page name.1 in OUTDIR. The markdown keeps to what a page needs:
# "###" headings (sections), "####" (subsections), paragraphs, "- " lists
# (an item "- `option`: text" becomes a tagged paragraph), and ``` code blocks.
#   perl md2man.pl commands.md OUTDIR RELEASE
use strict;
use warnings;

my ($source, $outdir, $release) = @ARGV;
die "usage: md2man.pl SOURCE OUTDIR RELEASE\n" unless defined $release;
open(my $in, '<', $source) or die "md2man.pl: cannot read $source: $!\n";
my @lines = <$in>;
close($in);
chomp @lines;

# Text of a line in roff: escapes first, then the inline marks.
sub inline {
    my ($t) = @_;
    $t =~ s/\\/\\e/g;
    $t =~ s/-/\\-/g;
    $t =~ s/\[([^\]]*)\]\([^)]*\)/$1/g;          # links keep their text
    $t =~ s/`([^`]*)`/\\fB$1\\fR/g;               # code in bold
    $t =~ s/\*\*([^*]+)\*\*/\\fB$1\\fR/g;
    $t =~ s/(^|[\s(])\*([^*\s][^*]*)\*/$1\\fI$2\\fR/g;  # emphasis in italics
    $t =~ s/^([.'])/\\&$1/;
    return $t;
}

sub verbatim {
    my ($t) = @_;
    $t =~ s/\\/\\e/g;
    $t =~ s/-/\\-/g;
    $t =~ s/^([.'])/\\&$1/;
    return $t;
}

my %pages;    # name => roff text
my @order;
my ($name, $out, $para, $incode) = (undef, '', '', 0);

sub flush_para {
    return if $para eq '';
    $out .= $para;
    $para = '';
}

sub finish {
    return unless defined $name;
    flush_para();
    $pages{$name} = $out;
}

for my $l (@lines) {
    if ($incode) {
        if ($l =~ /^```/) {
            $out .= ".fi\n.RE\n";
            $incode = 0;
        } elsif (defined $name) {
            $out .= verbatim($l) . "\n";
        }
        next;
    }
    if ($l =~ /^## (\S+):\s*(.*)$/) {
        finish();
        $name = $1;
        push @order, $name;
        my $what = inline($2);
        $out = ".TH " . uc($name) . " 1 \"\" \"Quov $release\" \"Quov commands\"\n"
             . ".nh\n.ad l\n.SH NAME\n$name \\- $what\n";
        next;
    }
    if ($l =~ /^#{1,2} /) {    # a page ends at the next top heading
        finish();
        $name = undef;
        next;
    }
    next unless defined $name;
    if ($l =~ /^```/) {
        flush_para();
        $out .= ".PP\n.RS 4\n.nf\n";
        $incode = 1;
    } elsif ($l =~ /^### (.*)$/) {
        flush_para();
        $out .= ".SH " . uc(inline($1)) . "\n";
    } elsif ($l =~ /^#### (.*)$/) {
        flush_para();
        $out .= ".SS " . inline($1) . "\n";
    } elsif ($l =~ /^- `([^`]*)`:\s*(.*)$/) {
        flush_para();
        $para = ".TP\n.B " . verbatim($1) . "\n" . inline($2) . "\n";
    } elsif ($l =~ /^- (.*)$/) {
        flush_para();
        $para = ".IP \\(bu 2\n" . inline($1) . "\n";
    } elsif ($l =~ /^\s*$/) {
        flush_para();
    } elsif ($para eq '') {
        $para = ".PP\n" . inline($l =~ s/^\s+//r) . "\n";
    } else {
        $para .= inline($l =~ s/^\s+//r) . "\n";
    }
}
die "md2man.pl: $source ends inside a code block\n" if $incode;
finish();
die "md2man.pl: no \"## name: summary\" section in $source\n" unless @order;

for my $n (@order) {
    my $file = "$outdir/$n.1";
    open(my $o, '>', "$file.tmp") or die "md2man.pl: cannot write $file.tmp: $!\n";
    print $o $pages{$n};
    close($o) or die "md2man.pl: cannot write $file.tmp: $!\n";
    rename("$file.tmp", $file) or die "md2man.pl: cannot rename $file.tmp: $!\n";
}
