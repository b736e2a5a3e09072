# A site's own image: depot's image with the site's files in it. The build context is the site's
# folder, so that nothing else lands in the image:
#   podman build -f deploy/kubernetes/site.Containerfile -t registry.example.org/my-site:1 my-site/
#   podman push registry.example.org/my-site:1
# then name that image in deployment.yaml. docker build takes the same arguments.
#
# depot serves ./web of its working directory. The base image's web folder holds the sample site,
# and an image without a shell cannot delete it in a later layer, so the site goes into a fresh
# working directory instead. Files must be readable by user 65532 (readable by everyone, as a
# checkout with the usual umask is), and directories searchable.
FROM depot:0.1.0
WORKDIR /srv/site
COPY . web/
