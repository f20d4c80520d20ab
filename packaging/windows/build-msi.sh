#!/bin/sh
# Builds the installer from a staged folder (cmake target "msi"; the Wine test builds an older
# version the same way to upgrade from).
#
#   build-msi.sh STAGE OUTPUT [VERSION]
#
# STAGE holds varnek.wxs (from packaging/windows/varnek.wxs.in) and the files it names; VERSION
# replaces the package's own version. wixl knows no Permanent or NeverOverwrite on a component,
# so those two attributes are set in the built package's Component table afterwards (msibuild):
# the data folder, the parameter file and the download files outlive an uninstall, and an
# existing parameter file or download file is never overwritten. Nor does it know
# Execute="rollback": the step that undoes the service's registration gets its type the same
# way; nor RemoveFile: the metrics file's removal at an uninstall (mode 2) is added so.
set -eu
stage=$1
output=$2
version=${3:-}
wxs=varnek.wxs
cd "$stage"
if [ -n "$version" ]; then
    sed "s/ Version=\"[0-9.]*\"/ Version=\"$version\"/" varnek.wxs >varnek-other.wxs
    wxs=varnek-other.wxs
fi
wixl --arch x64 -o "$output" "$wxs" 2>wixl.log || { cat wixl.log >&2; exit 1; }
# 256 64-bit, 16 permanent, 128 never overwrite.
msibuild "$output" \
    -q "UPDATE Component SET Attributes = 400 WHERE Component = 'ExampleParameterFile'" \
    -q "UPDATE Component SET Attributes = 400 WHERE Component = 'ExampleFehl'" \
    -q "UPDATE Component SET Attributes = 400 WHERE Component = 'ExampleGrund'" \
    -q "UPDATE Component SET Attributes = 272 WHERE Component = 'DownloadFolder'" \
    -q "UPDATE CustomAction SET Type = 3442 WHERE Action = 'ForgetService'" \
    -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('VarnekProm', 'MetricsFile', 'varnek.prom', 'METRICSDIR', 2)"
# 3442: 50 a program named by a property, 64 its exit status ignored, 256 + 1024 run only by a
# rollback, 2048 as the system.
