// A certificate made by gpg (ed25519 primary key, cv25519 subkey) and a message gpg
// encrypted to it, with the key ids gpg lists for them.
export const PRIMARY = '08a2aa5dbce59d99';
export const SUBKEY = '66e3a3082665fa0b';
export const CERT = `-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayJKuRYJKwYBBAHaRw8BAQdA7LEnqMB+aGKeLhAyaJwQmsZFPCXRQYxuOFx9
1hmkxnG0GEZpeHR1cmUgPGZ4QGV4YW1wbGUuY29tPoiQBBMWCAA4FiEEumxnpwSq
KEZHpO04CKKqXbzlnZkFAmsiSrkCGwMFCwkIBwIGFQoJCAsCBBYCAwECHgECF4AA
CgkQCKKqXbzlnZnI7gEAst2kFmeRsD/EqJN8a39ChKnog8xBqdZ5Eda7HelYucQB
AMzjj+s19ocs/rn2WE026KGc7NTCE8Qk2x9rjPYEnt8HuDgEayJKuRIKKwYBBAGX
VQEFAQEHQFH6VMrMCQ6vd0NNO8595/DG6eT3/rYcRY/F6zKNbbtwAwEIB4h4BBgW
CAAgFiEEumxnpwSqKEZHpO04CKKqXbzlnZkFAmsiSrkCGwwACgkQCKKqXbzlnZmc
cQEA3MAsDZOwIjBZelDyv/67y2lwVPtBwaUpetxotKxj93AA/2Jni0G/5IvkplN7
OY3AcOIJSEJMqTC7zgVSYzCJSLoE
=NdEC
-----END PGP PUBLIC KEY BLOCK-----
`;
export const MESSAGE = `-----BEGIN PGP MESSAGE-----

hF4DZuOjCCZl+gsSAQdAC35A96ELiD6MhoeX1z+QI5vqPx/44PYozJO4JqeTzXow
pZ4v66GdSkmOGLCcxBnGXFoJ1HpIw2EwvrPbNv7aUD4rhkrrDtLwtJh+P0sZpQ84
0kwBjvimJl0koewzFhW7/URAxK6/VyACOLzaXFfDOhhwOvo2mG1Y0K3eoDZvx1ZX
DifT74kfoaOJblKJfYx7tcS4Gk/ZWtWQ5Jmur1BO
=yePw
-----END PGP MESSAGE-----
`;
