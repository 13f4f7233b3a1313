# Refreshes the links file every six hours, on hosts without systemd (with
# systemd, use distill-alternatives.timer instead). An example to copy:
#
#   cp distill-alternatives.cron.d /etc/cron.d/distill-alternatives
#
# cron skips files in /etc/cron.d whose names hold a dot, hence the new name.
# Edit the account (the sixth field: one that can read the logs and write the
# output's directory) and the two paths. A successful run prints nothing, so
# cron mails only when a run fails. If TMPDIR is set here, it must be on the
# output's file system.

17 */6 * * * piupartsm /usr/bin/distill-alternatives -logs_dir /srv/piuparts.debian.org/master -output /srv/piuparts.debian.org/htdocs/alternatives.json.gz
