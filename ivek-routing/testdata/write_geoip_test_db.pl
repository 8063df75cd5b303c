#!/usr/bin/perl
# Writes small MaxMind DB country databases for the GeoIP tests and benchmarks.
#
#   write_geoip_test_db.pl <dir>              v4.mmdb (IPv4-only) and v6.mmdb (IPv6 with an IPv4 part)
#   write_geoip_test_db.pl <dir> --random <n> random.mmdb: n random IPv4 /24 networks, random countries
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($dir, $flag, $count) = @ARGV;
die "usage: $0 <dir> [--random <n>]\n" unless defined $dir;

my %types = (
    country            => 'map',
    registered_country => 'map',
    continent          => 'map',
    iso_code           => 'utf8_string',
    code               => 'utf8_string',
);

sub new_tree {
    my ($ip_version) = @_;
    return MaxMind::DB::Writer::Tree->new(
        ip_version               => $ip_version,
        record_size              => 28,
        database_type            => 'Ivek-Test-Country',
        languages                => ['en'],
        description              => { en => 'ivek GeoIP test database' },
        map_key_type_callback    => sub { $types{ $_[0] } },
        remove_reserved_networks => 0,
        alias_ipv6_to_ipv4       => 0,
    );
}

sub write_tree {
    my ($tree, $name) = @_;
    open my $fh, '>:raw', "$dir/$name" or die "open $dir/$name: $!\n";
    $tree->write_tree($fh);
    close $fh or die "close $dir/$name: $!\n";
}

if (defined $flag && $flag eq '--random') {
    my @codes = qw(US DE FR NL GB JP CN RU BR IN AU CA SE NO FI PL IT ES);
    my $tree = new_tree(4);
    srand(20260722);
    my %seen;
    while (keys %seen < $count) {
        my $net = join('.', 1 + int(rand(222)), int(rand(256)), int(rand(256)), 0) . '/24';
        next if $seen{$net}++;
        $tree->insert_network($net, { country => { iso_code => $codes[ int(rand(@codes)) ] } });
    }
    write_tree($tree, 'random.mmdb');
    exit 0;
}

my %ipv4_records = (
    # lower case in the file; the reader upper-cases it
    '8.8.8.0/24'  => { country => { iso_code => 'us' } },
    '77.88.8.0/24' => { country => { iso_code => 'RU' } },
    # only the registered country: no country code
    '1.1.1.0/24'  => { registered_country => { iso_code => 'AU' } },
    # no country at all
    '9.9.9.0/24'  => { continent => { code => 'EU' } },
);

my $v4 = new_tree(4);
$v4->insert_network($_, $ipv4_records{$_}) for sort keys %ipv4_records;
write_tree($v4, 'v4.mmdb');

my $v6 = new_tree(6);
$v6->insert_network($_, $ipv4_records{$_}) for sort keys %ipv4_records;
$v6->insert_network('2001:db8::/32', { country => { iso_code => 'DE' } });
# The IPv4-mapped form of 8.8.8.8 is an IPv6 network of its own here.
$v6->insert_network('::ffff:8.8.8.0/120', { country => { iso_code => 'NL' } });
write_tree($v6, 'v6.mmdb');
