# Refreshes the links file every six hours, on hosts without systemd (with
# systemd, use distill-alternatives.timer instead). An example to copy:
#
#   cp distill-alternatives.cron.d /etc/cron.d/distill-alternatives
#
# cron skips files in /etc/cron.d whose names hold a dot, hence the new name.
# Edit the account (the sixth field: one that can read the logs and write the
# output's directory) and the two paths. cron mails whatever a run prints,
# whatever its status: a failed run, and also a run that put the links file
# in place but reported logs it could not read. The mail goes to the account,
# or to MAILTO when set here, as in
#
#   MAILTO=piuparts-admins@example.org
#
# nice, chrt and ionice give it the service's priorities: processor and disk
# time as the package tests leave it. If TMPDIR is set here, it must be on the
# output's file system.

17 */6 * * * piupartsm /usr/bin/nice -n 10 /usr/bin/chrt --batch 0 /usr/bin/ionice -c 2 -n 7 /usr/bin/distill-alternatives -logs_dir /srv/piuparts.debian.org/master -output /srv/piuparts.debian.org/htdocs/alternatives.json.gz
