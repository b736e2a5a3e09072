# The container image of `make image`, built with docker or podman from the same inputs: the static
# build (preset image) and Debian 12's tini and media-types, laid out by scripts/image-root.sh.
#   podman build -f Containerfile --build-arg REVISION=$(git rev-parse HEAD) -t depot:0.1.0 .
#   docker build -f Containerfile --build-arg REVISION=$(git rev-parse HEAD) -t depot:0.1.0 .
# The files and settings are those of `make image`; the digest is the engine's own. `make image`
# needs no engine and gives the same digest for the same commit.
FROM docker.io/library/debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/
RUN scripts/install-deps.sh image && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake --preset image >/dev/null && cmake --build --preset image \
    && scripts/image-root.sh build/image /image-root

FROM scratch
ARG VERSION=0.1.0
ARG REVISION=unknown
COPY --from=build /image-root/ /
LABEL org.opencontainers.image.title="depot" \
      org.opencontainers.image.description="small static-file web server" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="https://example.org/depot" \
      org.opencontainers.image.licenses="LicenseRef-depot-all-rights-reserved AND MIT"
ENV PATH=/usr/bin DEPOT_MODE=release
USER 65532:65532
WORKDIR /srv/depot
EXPOSE 8080
STOPSIGNAL SIGTERM
# tini is the first process: it hands SIGTERM on to depot, which the kernel would not deliver to
# a namespace's first process that has no handler for it.
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/depot"]
