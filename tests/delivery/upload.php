<?php
// What a PHP upload script receives from the framework's multipart POST:
// fields and files are written as JSON beside this script.
$out = ['post' => $_POST, 'files' => []];
foreach ($_FILES as $field => $f) {
    $out['files'][$field] = ['name' => $f['name'], 'error' => $f['error'], 'size' => $f['size'],
                             'data' => $f['error'] === 0 ? base64_encode(file_get_contents($f['tmp_name'])) : ''];
}
file_put_contents(getenv('UPLOAD_RECORD'), json_encode($out, JSON_INVALID_UTF8_SUBSTITUTE));
echo "Thanks &amp; bye";
