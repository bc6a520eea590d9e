#!/usr/bin/perl
# Runs COMMAND with its standard output a pipe of one page, filled and made
# non-blocking, as a parent may leave it; drains the pipe half a second
# after the start, checks that the filler comes first, and writes what
# followed it. Exits as COMMAND did: its status, or 128 and its signal.
# usage: with_full_pipe.pl COMMAND...
use strict;
use warnings;
use Fcntl;

use constant F_SETPIPE_SZ => 1031;    # Linux's, which Fcntl does not name
pipe(my $reader, my $writer) or die "pipe: $!\n";
fcntl($writer, F_SETPIPE_SZ, 4096) or die "F_SETPIPE_SZ: $!\n";
my $flags = fcntl($writer, F_GETFL, 0) or die "F_GETFL: $!\n";
fcntl($writer, F_SETFL, $flags | O_NONBLOCK) or die "F_SETFL: $!\n";
my $filler = 0;
while (defined(my $count = syswrite($writer, 'f' x 4096))) {
    $filler += $count;
}
$!{EAGAIN} or die "filling the pipe: $!\n";

my $pid = fork() // die "fork: $!\n";
if ($pid == 0) {
    open(STDOUT, '>&', $writer) or die "standard output: $!\n";
    exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n";
}
close($writer);
select(undef, undef, undef, 0.5);
my $read = '';
while (sysread($reader, my $chunk, 65536)) {
    $read .= $chunk;
}
waitpid($pid, 0) == $pid or die "waitpid: $!\n";
my $status = $?;
substr($read, 0, $filler) eq 'f' x $filler or die "the pipe's filler was not read first\n";
print substr($read, $filler);
exit($status & 127 ? 128 + ($status & 127) : $status >> 8);
