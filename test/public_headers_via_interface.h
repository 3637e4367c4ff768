/* Declares the second translation unit of the header check. */
int kvrl_headers_via_interface(void);
