#!/usr/bin/perl
# Stands in for whatever a process of the gateway's account would do to a maintainer script's
# step that runs as that account: run by the step's own program (a wrapper in front of it, its
# parent here) with the step's descriptors 0, 1 and 2 as 0, 3 and 4, it writes one line about the
# step: its name, whether it has a controlling terminal, who leads its session, every descriptor
# of the step that is a terminal, and every try to push a command into a terminal (TIOCSTI) on the
# step's descriptors and on /dev/tty that the kernel let through.
# Usage: step_probe.pl <step name>, its output appended to the test's record.
use strict;
use warnings;

my $TIOCSTI = 0x5412;
my $step = shift @ARGV;
my $pid = getppid();

open(my $stat_file, '<', "/proc/$pid/stat") or die "no /proc/$pid/stat: $!";
my $stat = <$stat_file>;
close $stat_file;
$stat =~ s/^.*\) //;    # the fields after the command's name
my (undef, undef, undef, $session, $tty_nr) = split / /, $stat;
my $leader_uid = (stat "/proc/$session")[4];
my $leader = defined $leader_uid ? (getpwuid $leader_uid)[0] // $leader_uid : 'gone';

my @terminals;
opendir(my $fds, "/proc/$pid/fd") or die "no /proc/$pid/fd: $!";
for my $fd (sort { $a <=> $b } grep { /^\d+$/ } readdir $fds) {
    my $target = readlink "/proc/$pid/fd/$fd" // '';
    push @terminals, "$fd:$target" if $target =~ m{^/dev/(pts/|tty|console|ptmx)};
}
closedir $fds;

my @pushed;
my $line = "echo INJECTED-AS-VARNEK\n";
my %handles = (0 => \*STDIN);
open($handles{1}, '>&=', 3) or undef $handles{1};
open($handles{2}, '>&=', 4) or undef $handles{2};
open($handles{tty}, '+<', '/dev/tty') or undef $handles{tty};
for my $name (sort keys %handles) {
    my $handle = $handles{$name} or next;
    my $through = 0;
    for my $char (split //, $line) {
        $through++ if ioctl($handle, $TIOCSTI, $char);
    }
    push @pushed, "$name:$through" if $through;
}

printf "step=%s tty_nr=%d leader=%s terminals=%s pushed=%s\n", $step, $tty_nr, $leader,
    join(',', @terminals) || 'none', join(',', @pushed) || 'none';
