# A site's own image: depot's image with the site's files in it. The build context is the site's
# folder, and the files to serve are in its web/ folder:
#   podman build -f deploy/kubernetes/site.Containerfile -t registry.example.org/my-site:1 my-site/
#   podman push registry.example.org/my-site:1
# then name that image in deployment.yaml. docker build takes the same arguments.
#
# Only web/ is copied, never the whole context: depot serves every file it is given, dotfiles
# included, so the rest of the folder (.git with its config and any credentials in it, editor
# files, this recipe, build scripts) would be there for anyone to fetch. An ignore file cannot be
# relied on for that: the one beside the recipe is not found by every podman for a recipe outside
# the context, and one in the context is the site's to forget. Keep editor files out of web/, or
# have the site's generator write web/ afresh.
#
# depot serves ./web of its working directory. The base image's web folder holds the sample site,
# and an image without a shell cannot delete it in a later layer, so the site goes into a fresh
# working directory instead. COPY keeps each file's mode (the files belong to root in the image),
# and depot runs as user 65532, not as root: files must be readable by everyone (as a checkout
# with the usual umask is), and directories searchable. A file that others may not read (0600, as
# some editors and downloads save them) stays unreadable and is answered 404, as it is outside a
# container; `chmod -R a+rX web` before the build makes everything readable.
FROM depot:0.1.0
WORKDIR /srv/site
COPY web/ web/
