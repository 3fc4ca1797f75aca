#!/usr/bin/perl
# Orders an LDIF export so that ldapadd can load it back: every entry after its
# parent (by depth, then by the reversed DN, then by position in the export).
# Each entry keeps its own lines, continuation lines included, except the
# operational attributes that a directory server refuses from a client.
# Comments and the result block of ldapsearch are left out.
#
# usage: perl sort.pl EXPORT.ldif > SORTED.ldif
use strict;

my %operational = map { lc($_) => 1 } qw(
  structuralObjectClass entryUUID entryCSN contextCSN creatorsName createTimestamp
  modifiersName modifyTimestamp subschemaSubentry hasSubordinates entryDN
  numSubordinates entryTtl pwdChangedTime pwdFailureTime pwdHistory pwdGraceUseTime
  pwdAccountLockedTime memberOf isMemberOf entryParentId nbChildren nbSubordinates
  accessControlSubentries collectiveAttributeSubentries collectiveExclusions
  subtreeSpecification administrativeRole);

my $file = shift @ARGV;
if (!defined $file) {
  print STDERR "usage: sort.pl EXPORT.ldif\n";
  exit 2;
}
open(my $in, '<', $file) or do { print STDERR "sort.pl: cannot open $file: $!\n"; exit 1 };
binmode($in);
binmode(STDOUT);

# Reads the export into blocks of logical records; a record is a first line plus
# the continuation lines (starting with one blank) that follow it.
my @blocks;
my $block = [];
my $version;
while (my $line = <$in>) {
  $line =~ s/\r?\n\z//;
  if ($line eq '') {
    push @blocks, $block if @$block;
    $block = [];
    next;
  }
  if ($line =~ /^ / && @$block) {
    push @{ $block->[-1] }, $line;
    next;
  }
  push @$block, [$line];
}
push @blocks, $block if @$block;
close($in);

sub b64decode {
  my ($s) = @_;
  $s =~ tr{A-Za-z0-9+/}{}cd;
  $s =~ tr{A-Za-z0-9+/}{ -_};
  my $out = '';
  while ($s =~ /(.{1,60})/gs) {
    my $len = chr(32 + length($1) * 3 / 4);
    $out .= unpack('u', $len . $1);
  }
  return $out;
}

# The value of a record ("attr: v", "attr:: base64"), continuations joined.
sub recordValue {
  my ($rec) = @_;
  my $text = $rec->[0];
  $text .= substr($_, 1) for @$rec[1 .. $#$rec];
  return b64decode($1) if $text =~ /^[^:]*::\s*(.*)\z/s;
  return $1 if $text =~ /^[^:]*:\s*(.*)\z/s;
  return '';
}

# RDNs of a DN, split at commas that are neither escaped nor quoted.
sub rdns {
  my ($dn) = @_;
  my @parts;
  my $cur = '';
  my $quoted = 0;
  for (my $i = 0; $i < length($dn); $i++) {
    my $c = substr($dn, $i, 1);
    if ($c eq '\\' && $i + 1 < length($dn)) {
      $cur .= $c . substr($dn, ++$i, 1);
    } elsif ($c eq '"') {
      $quoted = !$quoted;
      $cur .= $c;
    } elsif (($c eq ',' || $c eq ';') && !$quoted) {
      push @parts, $cur;
      $cur = '';
    } else {
      $cur .= $c;
    }
  }
  push @parts, $cur if $cur ne '' || @parts;
  s/^\s+|\s+$//g for @parts;
  return @parts;
}

my @entries;
my $pos = 0;
for my $b (@blocks) {
  my @recs = grep { $_->[0] !~ /^#/ } @$b;
  next unless @recs;
  if ($recs[0][0] =~ /^version\s*:/i && !defined $version) {
    $version = shift @recs;
    next unless @recs;
  }
  next unless $recs[0][0] =~ /^dn\s*:/i;
  my $dn = recordValue($recs[0]);
  my @kept = ($recs[0]);
  for my $r (@recs[1 .. $#recs]) {
    my ($attr) = $r->[0] =~ /^([^:;]*)/;
    next if $operational{ lc($attr // '') };
    push @kept, $r;
  }
  my @parts = rdns($dn);
  push @entries, {
    depth => scalar(@parts),
    key   => lc(join(',', reverse @parts)),
    pos   => $pos++,
    recs  => \@kept,
  };
}

print join("\n", @$version), "\n\n" if defined $version;
for my $e (sort { $a->{depth} <=> $b->{depth} or $a->{key} cmp $b->{key} or $a->{pos} <=> $b->{pos} } @entries) {
  print join("\n", map { @$_ } @{ $e->{recs} }), "\n\n";
}
