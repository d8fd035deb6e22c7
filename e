timeout: failed to run command ‘oldbuild/collect’: No such file or directory
